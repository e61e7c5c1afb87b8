/*
 * Parses a multipart/form-data body pushed in arbitrary chunks into named values and files, under
 * per-request limits. feed joins leftover bytes with a small piece of new input and hands them to
 * process, which drives a state machine: Preamble and Body look for the CRLF "--" boundary
 * delimiter, BoundaryLine reads what follows it, and Headers collects a part's header block.
 * beginPart decides whether a part is a value, a file or discarded. deliver and store route
 * content, decoding quoted-printable when declared and moving a file to an unlinked temporary file
 * once it outgrows the remaining memory budget. endPart commits the part to form_, finish resolves
 * pending bytes at end of stream and hands the form out once, and fail drops everything gathered
 * so far.
 */
#include "frame/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "frame/media_type.hpp"

namespace kestrum::frame {
namespace {

// Spill writes are buffered up to this size; after a flush, pieces of at least a quarter of it are
// written directly.
constexpr std::size_t kSpillBlock = 65536;
// Name collisions are retried this many times before creating a spill file is given up.
constexpr std::size_t kSpillNameTries = 100;
// Charged to bookkeeping_ once per named part and once per header kept on a file part.
constexpr std::uint64_t kEntryOverhead = 64;  // what a kept entry costs beyond its own bytes

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// ASCII-only folding: only A-Z are lowered, every other byte must match exactly, and unequal
// lengths never match.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lowerX = (x >= 'A' && x <= 'Z') ? x - 'A' + 'a' : x;
               const auto lowerY = (y >= 'A' && y <= 'Z') ? y - 'A' + 'a' : y;
               return lowerX == lowerY;
           });
}

// Only spaces and tabs are trimmed; CR and LF stay.
std::string_view trimBlanks(std::string_view v) {
    while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
    while (!v.empty() && isBlank(v.back())) v.remove_suffix(1);
    return v;
}

// Token bytes for a header name: 0x21 to 0x7e, except ':'; space and control bytes are rejected.
bool isFieldNameChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != ':';
}

// Last element of a slash-separated path; trailing slashes do not count, and "/" stays "/".
std::string lastPathElement(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "///" is cut down to "/" by the loop above and kept; "a/b/" becomes "b", "" stays "". Only
    // '/' separates elements, so a backslash path stays whole.
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Grows a buffer geometrically, but never past limit, so a budget-sized part does not double its memory.
void appendBounded(std::string& into, std::string_view bytes, std::uint64_t limit) {
    // Example: size 4000, capacity 4096, 200 bytes in, limit 5000: needed 4200, grown max(4200,
    // 8192, 4096) = 8192, capped at max(5000, 4200), so 5000 is reserved.
    const auto needed = into.size() + bytes.size();
    if (needed > into.capacity()) {
        const auto grown = std::max<std::uint64_t>({needed, into.capacity() * 2, 4096});
        into.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(grown, std::max<std::uint64_t>(limit, needed))));
    }
    into.append(bytes);
}

// Handles partial writes; an interrupted write is retried, while a zero-byte write or any other
// error returns false, possibly after some bytes were written.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// One engine per thread, seeded once; it only picks spill file names, and collisions are caught by
// O_EXCL.
std::uint32_t randomNumber() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return engine();
}

}  // namespace

// Linear scan in header order, so the first matching name wins.
std::string_view FilePart::header(std::string_view key) const {
    for (const auto& [headerName, value] : headers)
        if (equalsIgnoreCase(headerName, key)) return value;
    return {};
}

std::optional<std::string> multipartBoundary(std::string_view contentType) {
    auto mediaType = parseMediaType(contentType);
    if (!mediaType || mediaType->type != "multipart/form-data") return std::nullopt;
    const auto boundary = mediaType->params.find("boundary");
    // An empty boundary is rejected: the delimiter would then be only CRLF "--".
    if (boundary == mediaType->params.end() || boundary->second.empty()) return std::nullopt;
    return std::move(boundary->second);
}

std::string spillDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// joinSize_ leaves room for a whole delimiter plus the two bytes boundaryFollows inspects after
// it.
MultipartParser::MultipartParser(std::string boundary, std::string spillDirectory)
    : delimiter_("\r\n--" + boundary),
      spillDirectory_(std::move(spillDirectory)),
      joinSize_(delimiter_.size() + 64),
      carry_("\r\n") {}  // the first boundary may open the body: it then needs no line break before it

// memmem: vectorised, and linear even on content crafted to look like delimiters over and over.
std::size_t MultipartParser::findDelimiter(std::string_view data, std::size_t from) const {
    // A start at or past the end finds nothing, and memmem is never called with a negative length.
    if (from >= data.size()) return std::string_view::npos;
    const void* hit = ::memmem(data.data() + from, data.size() - from, delimiter_.data(), delimiter_.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data.data())
               : std::string_view::npos;
}

bool MultipartParser::feed(std::string_view bytes) {
    if (state_ == State::Failed) return false;
    // Bytes left over from the last feed are joined with a small piece of the new ones only, so the bulk
    // of the input is scanned where it lies.
    while (!carry_.empty() && !bytes.empty() && state_ != State::Failed) {
        // carried marks where the old bytes end in carry_, so used - carried is how much of the
        // new input process consumed.
        const auto carried = carry_.size();
        const auto take = std::min(bytes.size(), joinSize_);
        carry_.append(bytes.data(), take);
        const auto used = process(carry_, false);
        // Once process gets past all the old bytes, the rest of the input no longer needs joining
        // and is scanned in place below.
        if (used >= carried) {
            carry_.clear();
            bytes.remove_prefix(used - carried);
            break;
        }
        // Otherwise the consumed front is dropped and the whole piece stays carried, so the next
        // round joins another piece onto it.
        carry_.erase(0, used);
        bytes.remove_prefix(take);
    }
    if (state_ != State::Failed && carry_.empty() && !bytes.empty()) {
        const auto used = process(bytes, false);
        // The min guards the Epilogue case, where process reports the whole input as used; the
        // unconsumed tail waits for the next feed.
        if (state_ != State::Failed) carry_.assign(bytes.substr(std::min(used, bytes.size())));
    }
    // A fresh string, not clear(), so the carried memory goes as well.
    if (state_ == State::Failed) carry_ = std::string();
    return state_ != State::Failed;
}

std::optional<MultipartForm> MultipartParser::finish() {
    // With atEnd the handlers resolve what they were waiting on: a delimiter at the very end
    // counts as a boundary, a lone trailing '-' does not.
    if (state_ != State::Epilogue && state_ != State::Failed) process(carry_, true);
    carry_.clear();
    if (state_ != State::Epilogue) {
        fail();
        return std::nullopt;
    }
    // Later feed calls return false and later finish calls return nothing, since form_ has been
    // moved out.
    state_ = State::Failed;  // the form is handed out once
    return std::move(form_);
}

// Handlers run one after another on the unconsumed rest, each returning bytes consumed, until one
// sets needMore_ or the state becomes terminal.
std::size_t MultipartParser::process(std::string_view data, bool atEnd) {
    std::size_t position = 0;
    needMore_ = false;
    while (!needMore_) {
        if (state_ == State::Failed) return position;
        // Reporting everything as used makes feed discard the epilogue instead of carrying it.
        if (state_ == State::Epilogue) return data.size();  // what follows the closing boundary is ignored
        const auto rest = data.substr(position);
        // At the end an empty rest is still dispatched, so readBoundaryLine can accept a closing
        // boundary with no line break after it.
        if (rest.empty() && !atEnd) break;
        switch (state_) {
            case State::Preamble:
            case State::Body:
                position += scanContent(rest, atEnd);
                break;
            case State::BoundaryLine:
                position += readBoundaryLine(rest, atEnd);
                break;
            case State::Headers:
                position += readHeaders(rest);
                break;
            default:
                return position;
        }
    }
    return position;
}

// Classifies the bytes after a delimiter match. Blank, CR or LF starts a boundary line and "--" a
// closing one; anything else means the match was content. Example: "-" alone at the end of a chunk
// is Unknown until the next byte arrives.
MultipartParser::Verdict MultipartParser::boundaryFollows(std::string_view after, bool atEnd) {
    if (after.empty()) return atEnd ? Verdict::Boundary : Verdict::Unknown;
    const char c = after.front();
    if (isBlank(c) || c == '\r' || c == '\n') return Verdict::Boundary;
    if (c != '-') return Verdict::NotBoundary;
    if (after.size() == 1) return atEnd ? Verdict::NotBoundary : Verdict::Unknown;
    return after[1] == '-' ? Verdict::Boundary : Verdict::NotBoundary;
}

// Length of the longest end of data that could begin a delimiter completed by the next bytes.
std::size_t MultipartParser::heldBackTail(std::string_view data) const {
    // Since the delimiter starts with CR, a candidate tail can only begin at a CR. Example:
    // delimiter "\r\n--XYZ" and data ending in "\r\n--X": the 5-byte tail is a delimiter prefix
    // and is held back.
    const auto window = std::min(data.size(), delimiter_.size() - 1);
    auto from = data.size() - window;
    while (from < data.size()) {
        const void* hit = std::memchr(data.data() + from, '\r', data.size() - from);
        if (!hit) return 0;
        from = static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
        const auto tail = data.substr(from);
        if (std::string_view(delimiter_).substr(0, tail.size()) == tail) return tail.size();
        ++from;
    }
    return 0;
}

std::size_t MultipartParser::scanContent(std::string_view data, bool atEnd) {
    if (state_ == State::Body && atPartStart_) {
        // Some clients close a part right after its header block, without the line break before the boundary.
        const auto dashBoundary = std::string_view(delimiter_).substr(2);
        // The check runs once per part, against the delimiter without its leading CRLF, and needs
        // two bytes past it for boundaryFollows.
        const auto compared = std::min(data.size(), dashBoundary.size());
        if (data.substr(0, compared) == dashBoundary.substr(0, compared)) {
            // A partial match at the end of a chunk consumes nothing, so the bytes are carried and
            // the check repeats with more input.
            if (data.size() < dashBoundary.size() + 2 && !atEnd) {
                needMore_ = true;
                return 0;
            }
            if (compared == dashBoundary.size() &&
                boundaryFollows(data.substr(compared), atEnd) == Verdict::Boundary) {
                atPartStart_ = false;
                if (!endPart()) return 0;
                state_ = State::BoundaryLine;
                closingChecked_ = closing_ = false;
                lineBytes_ = 0;
                // An empty part ends here, and only its dash-boundary is consumed; the rest is
                // left to readBoundaryLine.
                return compared;
            }
        }
        atPartStart_ = false;
    }
    std::size_t searchFrom = 0;
    for (;;) {
        const auto hit = findDelimiter(data, searchFrom);
        if (hit == std::string_view::npos) {
            // Everything but a possible delimiter start is delivered now; a failed store returns 0
            // with state_ already Failed.
            const auto usable = data.size() - heldBackTail(data);
            needMore_ = true;
            return deliver(data.substr(0, usable)) ? usable : 0;
        }
        const auto verdict = boundaryFollows(data.substr(hit + delimiter_.size()), atEnd);
        if (verdict == Verdict::NotBoundary) {
            // A false match: the search resumes one byte later, so overlapping candidates are not
            // missed.
            searchFrom = hit + 1;
            continue;
        }
        // Content before the delimiter is delivered even when the verdict is Unknown; returning
        // hit then keeps the delimiter for a fresh look with more bytes, and the content is never
        // delivered twice.
        if (!deliver(data.substr(0, hit))) return 0;
        if (verdict == Verdict::Unknown) {
            needMore_ = true;
            return hit;
        }
        // The preamble has no part to close.
        if (state_ == State::Body && !endPart()) return 0;
        state_ = State::BoundaryLine;
        closingChecked_ = closing_ = false;
        lineBytes_ = 0;
        return hit + delimiter_.size();
    }
}

std::size_t MultipartParser::readBoundaryLine(std::string_view data, bool atEnd) {
    std::size_t i = 0;
    if (!closingChecked_) {
        if (data.size() < 2 && !atEnd) {
            needMore_ = true;
            return 0;
        }
        // Checked once per line (closingChecked_ persists across calls), so "--" is never taken
        // twice when the line spans chunks.
        closing_ = data.size() >= 2 && data[0] == '-' && data[1] == '-';
        closingChecked_ = true;
        if (closing_) i = 2;
    }
    while (i < data.size() && isBlank(data[i])) ++i;
    lineBytes_ += i;
    // lineBytes_ bounds the blanks a boundary line may pad with, however they are split across
    // chunks.
    if (lineBytes_ > kMultipartHeaderBlockLimit) {
        fail();
        return 0;
    }
    if (i == data.size()) {
        // At end of stream a closing boundary needs no final line break; an unfinished ordinary
        // boundary line is a failure.
        if (atEnd && closing_) {
            state_ = State::Epilogue;
        } else if (atEnd) {
            fail();
        } else {
            needMore_ = true;
        }
        return i;
    }
    // A lone CR at the end of the chunk waits for the byte that may complete the CRLF.
    if (data[i] == '\r' && i + 1 == data.size() && !atEnd) {
        needMore_ = true;
        return i;
    }
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
        if (closing_) {
            state_ = State::Epilogue;
        } else {
            seenPart_ = true;
            state_ = State::Headers;
            headers_.clear();
            headerBytes_ = 0;
        }
        return i + 2;
    }
    if (!seenPart_) {
        state_ =
            State::Preamble;  // before the first part, a line that only looks like a boundary is preamble
        return i;
    }
    fail();
    return 0;
}

std::size_t MultipartParser::readHeaders(std::string_view data) {
    std::size_t position = 0;
    for (;;) {
        const auto lineEnd = data.find('\n', position);
        if (lineEnd == std::string_view::npos) {
            // A partial line is counted against the limit before waiting, so one endless header
            // line cannot grow carry_ without bound.
            if (headerBytes_ + (data.size() - position) > kMultipartHeaderBlockLimit) {
                fail();
                return 0;
            }
            needMore_ = true;
            return position;
        }
        // The count includes line ends; whole lines are consumed, and a partial one is left for
        // the next call.
        headerBytes_ += lineEnd + 1 - position;
        if (headerBytes_ > kMultipartHeaderBlockLimit) {
            fail();
            return 0;
        }
        auto line = data.substr(position, lineEnd - position);
        position = lineEnd + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The blank line ends the block; atPartStart_ lets scanContent spot a part closed right
        // away.
        if (line.empty()) {
            if (!beginPart()) return 0;
            state_ = State::Body;
            atPartStart_ = true;
            return position;
        }
        if (isBlank(line.front())) {  // folded continuation of the previous header
            if (headers_.empty()) {
                fail();
                return 0;
            }
            auto& value = headers_.back().second;
            value += ' ';
            // Folded lines are joined with a single space after their blanks are trimmed.
            value += trimBlanks(line);
            continue;
        }
        const auto colon = line.find(':');
        // The name must be a non-empty run of token bytes, so a space before the colon fails too.
        if (colon == 0 || colon == std::string_view::npos ||
            !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), isFieldNameChar)) {
            fail();
            return 0;
        }
        headers_.emplace_back(std::string(line.substr(0, colon)),
                              std::string(trimBlanks(line.substr(colon + 1))));
    }
}

bool MultipartParser::beginPart() {
    kind_ = PartKind::Discarded;
    std::string name, fileName;
    bool hasFileName = false;
    // Only the first Content-Disposition header is considered, even when it does not parse as
    // form-data.
    for (const auto& [key, value] : headers_) {
        if (!equalsIgnoreCase(key, "Content-Disposition")) continue;
        if (auto disposition = parseContentDisposition(value);
            disposition && disposition->first == "form-data") {
            // operator[] yields "" for a missing name, which discards the part below.
            name = disposition->second["name"];
            if (const auto it = disposition->second.find("filename"); it != disposition->second.end()) {
                // A filename parameter that is present but empty makes the part a plain value.
                hasFileName = !it->second.empty();
                fileName = it->second;
            }
        }
        break;
    }
    quotedPrintable_ = false;
    for (const auto& [key, value] : headers_) {
        if (!equalsIgnoreCase(key, "Content-Transfer-Encoding")) continue;
        quotedPrintable_ = equalsIgnoreCase(value, "quoted-printable");
        break;
    }
    if (quotedPrintable_) {
        // A fresh decoder per part, so no pending state leaks from the previous part.
        decoder_ = QuotedPrintableDecoder();
        // The content is handed on decoded, so the declaration no longer applies.
        std::erase_if(headers_, [](const auto& header) {
            return equalsIgnoreCase(header.first, "Content-Transfer-Encoding");
        });
    }
    // A part without a name is read and dropped: deliver ignores Discarded content.
    if (name.empty()) return true;

    // bookkeeping_ adds up over the whole request, not per part.
    bookkeeping_ += name.size() + kEntryOverhead;
    if (hasFileName) {
        kind_ = PartKind::File;
        file_ = FilePart();
        file_.name = std::move(name);
        file_.fileName = lastPathElement(fileName);
        bookkeeping_ += file_.fileName.size();
        for (const auto& [key, value] : headers_) bookkeeping_ += key.size() + value.size() + kEntryOverhead;
        file_.headers = std::move(headers_);
        headers_.clear();
    } else {
        kind_ = PartKind::Value;
        valueName_ = std::move(name);
        value_.clear();
    }
    if (bookkeeping_ > kMultipartBookkeepingLimit) {
        fail();
        return false;
    }
    return true;
}

bool MultipartParser::endPart() {
    if (quotedPrintable_) {
        decoded_.clear();
        // The decoder may still hold bytes at part end; they are stored before the part is
        // committed.
        decoder_.finish(decoded_);
        if (!store(decoded_)) return false;
    }
    switch (kind_) {
        case PartKind::Discarded:
            break;
        case PartKind::Value:
            // Values are charged against the allowance only here, once their final size is known.
            allowance_ -= static_cast<std::int64_t>(value_.size());
            if (allowance_ < 0) {
                fail();
                return false;
            }
            form_.values[valueName_].push_back(std::move(value_));
            value_ = std::string();
            break;
        case PartKind::File:
            if (file_.inMemory()) {
                budget_ -= static_cast<std::int64_t>(file_.size);
                allowance_ -= static_cast<std::int64_t>(file_.size);
            } else if (!flushSpill() || ::lseek(file_.spillFile_.get(), 0, SEEK_SET) != 0) {
                fail();
                return false;
            }
            form_.files[file_.name].push_back(std::move(file_));
            file_ = FilePart();
            break;
    }
    kind_ = PartKind::Discarded;
    quotedPrintable_ = false;
    return true;
}

bool MultipartParser::deliver(std::string_view bytes) {
    // Content outside a part's body or of a discarded part is dropped without error.
    if (state_ != State::Body || kind_ == PartKind::Discarded || bytes.empty()) return true;
    if (!quotedPrintable_) return store(bytes);
    decoded_.clear();
    decoder_.decode(bytes, decoded_);
    return store(decoded_);
}

bool MultipartParser::store(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (kind_ == PartKind::Value) {
        // The allowance is charged only at endPart, so this part's growing size is compared with
        // what remains. Example: allowance 100, 90 held, 20 more: 110 > 100 fails.
        if (static_cast<std::int64_t>(value_.size() + bytes.size()) > allowance_) {
            fail();
            return false;
        }
        appendBounded(value_, bytes, static_cast<std::uint64_t>(allowance_));
        return true;
    }
    if (kind_ != PartKind::File) return true;
    // size counts every byte of the file, whether held in memory or spilled.
    file_.size += bytes.size();
    if (!file_.inMemory()) {
        if (writeSpill(bytes)) return true;
        fail();
        return false;
    }
    if (static_cast<std::int64_t>(file_.content_.size() + bytes.size()) <= budget_) {
        file_.content_.append(bytes, static_cast<std::size_t>(budget_));
        return true;
    }
    // It no longer fits what is left of the budget: the whole part moves to disk, from its first byte.
    if (!openSpillFile() || !writeAll(file_.spillFile_.get(), file_.content_.view()) || !writeSpill(bytes)) {
        fail();
        return false;
    }
    // The spill descriptor is now valid, so inMemory() is false and later bytes go straight to
    // writeSpill.
    file_.content_.release();
    return true;
}

bool MultipartParser::openSpillFile() {
    // spillFiles_ never decreases, so the limit bounds spill files across the whole request.
    if (spillFiles_ >= kMultipartSpillFileLimit) return false;
    for (std::size_t attempt = 0; attempt < kSpillNameTries; ++attempt) {
        const auto path = spillDirectory_ + "/multipart-" + std::to_string(randomNumber());
        // O_EXCL never reuses an existing file, and 0600 leaves it readable by the owner only.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        // Errors other than a name collision stop at once.
        if (fd < 0) return false;
        UniqueFd spillFile(fd);
        // Only the descriptor keeps the file from here on: nothing is left behind, whatever happens.
        if (::unlink(path.c_str()) != 0) return false;
        file_.spillFile_ = std::move(spillFile);
        ++spillFiles_;
        return true;
    }
    return false;
}

bool MultipartParser::writeSpill(std::string_view bytes) {
    // Example: 60000 buffered, 10000 more: 70000 exceeds 65536, so the buffer is flushed and the
    // 10000, under 16384, is buffered again; 20000 would be written directly.
    if (spillBuffer_.size() + bytes.size() <= kSpillBlock) {
        spillBuffer_.append(bytes);
        return true;
    }
    if (!flushSpill()) return false;
    if (bytes.size() >= kSpillBlock / 4) return writeAll(file_.spillFile_.get(), bytes);
    spillBuffer_.append(bytes);
    return true;
}

bool MultipartParser::flushSpill() {
    const bool written = writeAll(file_.spillFile_.get(), spillBuffer_);
    // The buffer is emptied even when the write fails.
    spillBuffer_.clear();
    return written;
}

void MultipartParser::fail() {
    state_ = State::Failed;
    // Fresh objects rather than clear() calls, so held content and spill buffers let go of their
    // memory.
    form_ = MultipartForm();  // closes the spill files made so far
    file_ = FilePart();
    value_ = std::string();
    headers_.clear();
    spillBuffer_ = std::string();
}

}  // namespace kestrum::frame
