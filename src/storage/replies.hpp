#pragma once
// Every message the operations send in the reply envelope; the texts are part of the interface.
#include <cstdint>
#include <string_view>

namespace kestrum::storage::reply {

inline constexpr std::string_view SignatureExpired = "签名过期";
inline constexpr std::string_view SignatureMismatch = "签名验证失败";
inline constexpr std::string_view FileNotReceived = "文件获取失败";
inline constexpr std::string_view FileNotCreated = "文件创建失败";
inline constexpr std::string_view FolderNotCreated = "文件夹创建失败";
inline constexpr std::string_view FileUnreadable = "文件信息有误";
inline constexpr std::string_view UploadFailed = "文件上传失败";
inline constexpr std::string_view Uploaded = "文件上传成功";
inline constexpr std::string_view RemoveFailed = "文件删除失败";
inline constexpr std::string_view Removed = "文件删除成功";

// The envelope code, sent as the HTTP status too.
inline constexpr std::int64_t SuccessCode = 200;
inline constexpr std::int64_t RefusalCode = 402;

}  // namespace kestrum::storage::reply
