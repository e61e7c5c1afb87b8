#pragma once
// Streaming multipart/form-data reading (RFC 7578) under a per-request memory budget and value allowance;
// file content beyond the budget goes to spill files.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/asio.hpp"
#include "frame/content_buffer.hpp"
#include "frame/quoted_printable.hpp"
#include "frame/unique_fd.hpp"

namespace kestrum::frame {

class Context;

// File content held in memory, per request.
inline constexpr std::uint64_t kMultipartMemoryBudget = 33554432;
// Form values and in-memory file content together, per request.
inline constexpr std::uint64_t kMultipartValueAllowance = kMultipartMemoryBudget + 10485760;
// Bounds on what a hostile body could otherwise make grow without limit.
inline constexpr std::size_t kMultipartHeaderBlockLimit = 10240;       // one part's header block
inline constexpr std::uint64_t kMultipartBookkeepingLimit = 10485760;  // names, file names, kept headers
inline constexpr std::size_t kMultipartSpillFileLimit = 1000;          // open descriptors per request

// A file-bearing part. Its content is in memory or in a spill file that was unlinked right after it was
// created: only the descriptor keeps it, so it disappears with the part, even if the process is killed.
class FilePart {
  public:
    std::string name;
    std::string fileName;  // last element of the filename parameter's path
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::uint64_t size = 0;

    bool inMemory() const { return !spillFile_.valid(); }
    std::string_view memory() const { return content_.view(); }
    // Positioned at the content's first byte; -1 when the content is in memory.
    int spillFd() const { return spillFile_.get(); }
    std::string_view header(std::string_view key) const;  // first value, key case-insensitive; "" if absent

  private:
    friend class MultipartParser;
    ContentBuffer content_;
    UniqueFd spillFile_;
};

struct MultipartForm {
    std::map<std::string, std::vector<std::string>> values;
    std::map<std::string, std::vector<FilePart>> files;
};

// Push parser: bytes in as they arrive, the form out at the end. No network, no whole-body buffer.
class MultipartParser {
  public:
    MultipartParser(std::string boundary, std::string spillDirectory);
    MultipartParser(const MultipartParser&) = delete;
    MultipartParser& operator=(const MultipartParser&) = delete;

    // false: the reading failed (malformed body, allowance exceeded, spill file not created or written);
    // every spill file made so far is closed at once.
    bool feed(std::string_view bytes);
    // End of the stream: the form, or nothing unless the closing boundary was read.
    std::optional<MultipartForm> finish();
    bool complete() const { return state_ == State::Epilogue; }

  private:
    enum class State { Preamble, BoundaryLine, Headers, Body, Epilogue, Failed };
    enum class PartKind { Discarded, Value, File };
    enum class Verdict { Boundary, NotBoundary, Unknown };

    std::size_t process(std::string_view data, bool atEnd);
    std::size_t scanContent(std::string_view data, bool atEnd);
    std::size_t readBoundaryLine(std::string_view data, bool atEnd);
    std::size_t readHeaders(std::string_view data);
    static Verdict boundaryFollows(std::string_view after, bool atEnd);
    std::size_t heldBackTail(std::string_view data) const;
    std::size_t findDelimiter(std::string_view data, std::size_t from) const;

    bool beginPart();
    bool endPart();
    bool deliver(std::string_view bytes);
    bool store(std::string_view bytes);
    bool openSpillFile();
    bool writeSpill(std::string_view bytes);
    bool flushSpill();
    void fail();

    std::string delimiter_;  // CRLF "--" boundary
    std::string spillDirectory_;
    std::size_t joinSize_;
    std::string carry_;  // bytes not yet consumed, at most a line or a delimiter's length
    State state_ = State::Preamble;
    bool needMore_ = false;

    // the boundary line being read
    bool closingChecked_ = false;
    bool closing_ = false;
    bool seenPart_ = false;
    std::size_t lineBytes_ = 0;

    // the part being read
    std::vector<std::pair<std::string, std::string>> headers_;
    std::size_t headerBytes_ = 0;
    bool atPartStart_ = false;
    PartKind kind_ = PartKind::Discarded;
    bool quotedPrintable_ = false;
    QuotedPrintableDecoder decoder_;
    std::string decoded_;
    std::string valueName_;
    std::string value_;
    FilePart file_;
    std::string spillBuffer_;

    std::int64_t budget_ = kMultipartMemoryBudget;
    std::int64_t allowance_ = kMultipartValueAllowance;
    std::uint64_t bookkeeping_ = 0;
    std::size_t spillFiles_ = 0;
    MultipartForm form_;
};

// The boundary of a multipart/form-data media type (type and subtype in any letter case); nothing for
// another type, an unreadable value or a missing or empty boundary.
std::optional<std::string> multipartBoundary(std::string_view contentType);

// Reads the body of ctx as multipart/form-data. Fails before reading a single byte unless contentType is
// multipart/form-data with a non-empty boundary; fails too on a malformed body, a stream error, an exceeded
// allowance and a spill file that cannot be created or written.
asio::awaitable<std::optional<MultipartForm>> readMultipartForm(Context& ctx, std::string_view contentType);

// $TMPDIR, or /tmp when it is unset or empty.
std::string spillDirectory();

}  // namespace kestrum::frame
