#pragma once
// The four body readers of the removal's content-type fill. Each decodes one complete body into an `SSO`
// and answers false on a fault; what stays set after a fault differs per format (see each reader).
#include <cstddef>
#include <string_view>

#include "auth/sso.hpp"

namespace kestrum::auth {

// Containers nested deeper than this are refused, so a crafted body cannot grow a reader's stack.
inline constexpr int kBodyNestingLimit = 10000;

// The first JSON value must be an object; member names match the field names in any letter case. Nothing
// is set unless that whole value is well-formed; a member of the wrong type leaves only its own field alone.
bool fillFromJson(std::string_view body, SSO& record);

// The first element is the record; its child elements Appkey, Date, FilePath, Sign (exact case, any
// namespace) set fields as each one ends. A bad Date or a malformed document stops there, keeping what
// was set. A document that declares entities is refused.
bool fillFromXml(std::string_view body, SSO& record);

// The YAML reader looks at no more than this many bytes: its parser spends far more time and memory per
// byte than the others (a run of "[" costs it hundreds of bytes each), and a record is a few hundred bytes.
inline constexpr std::size_t kYamlBodyLimit = 65536;

// The first YAML document must be a mapping with the keys appkey, date, filepath, sign. Nothing is set
// unless that document is well-formed and ends within kYamlBodyLimit bytes; a value of the wrong type leaves
// only its own field alone.
bool fillFromYaml(std::string_view body, SSO& record);

// One MessagePack value: a map keyed Appkey, Date, FilePath, Sign, an array in that order, or nil. A field
// value of the wrong type ends the decoding, keeping the fields before it.
bool fillFromMsgpack(std::string_view body, SSO& record);

}  // namespace kestrum::auth
