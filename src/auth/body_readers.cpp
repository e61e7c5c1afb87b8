#include "auth/body_readers.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <istream>
#include <limits>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <unordered_map>

#include <expat.h>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include "auth/form_fill.hpp"

namespace kestrum::auth {
namespace {

enum class Field { None, Appkey, Date, FilePath, Sign };

std::string* textField(SSO& record, Field field) {
    switch (field) {
        case Field::Appkey:
            return &record.Appkey;
        case Field::FilePath:
            return &record.FilePath;
        case Field::Sign:
            return &record.Sign;
        default:
            return nullptr;
    }
}

// The names used by JSON, XML and MessagePack bodies, compared byte for byte.
Field fieldNamed(std::string_view name) {
    if (name == "Appkey") return Field::Appkey;
    if (name == "Date") return Field::Date;
    if (name == "FilePath") return Field::FilePath;
    if (name == "Sign") return Field::Sign;
    return Field::None;
}

// ---------------------------------------------------------------- JSON

// Simple Unicode case folding, as far as it can reach the ASCII field names: ASCII letters, and the two
// non-ASCII letters whose simple folds are ASCII, U+017F LONG S ("s") and U+212A KELVIN SIGN ("k").
std::string foldedMemberName(std::string_view name) {
    std::string folded;
    folded.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte >= 'A' && byte <= 'Z') {
            folded.push_back(static_cast<char>(byte - 'A' + 'a'));
        } else if (name.substr(i, 2) == "\xC5\xBF") {
            folded.push_back('s');
            i += 1;
        } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
            folded.push_back('k');
            i += 2;
        } else {
            folded.push_back(static_cast<char>(byte));
        }
    }
    return folded;
}

Field jsonFieldNamed(std::string_view name) {
    const std::string folded = foldedMemberName(name);
    if (folded == "appkey") return Field::Appkey;
    if (folded == "date") return Field::Date;
    if (folded == "filepath") return Field::FilePath;
    if (folded == "sign") return Field::Sign;
    return Field::None;
}

// Fills a copy of the record while the parser walks the first value; the copy becomes the record only
// once that value has ended well-formed.
class JsonRecordHandler {
  public:
    using json = nlohmann::json;

    explicit JsonRecordHandler(const SSO& record) : pending_(record) {}

    // A null leaves its field alone without a fault.
    bool null() { return scalar(true); }
    bool boolean(bool) { return scalar(false); }
    bool number_integer(json::number_integer_t value) {
        const bool taken = memberValue() && field_ == Field::Date;
        if (taken) pending_.Date = value;
        return scalar(taken);
    }
    bool number_unsigned(json::number_unsigned_t value) {
        const bool taken = memberValue() && field_ == Field::Date &&
                           value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (taken) pending_.Date = static_cast<std::int64_t>(value);
        return scalar(taken);
    }
    // A fraction, an exponent or an integer beyond 64 bits: never a Date.
    bool number_float(json::number_float_t, const json::string_t&) { return scalar(false); }
    bool string(json::string_t& value) {
        std::string* text = memberValue() ? textField(pending_, field_) : nullptr;
        if (text) *text = value;
        return scalar(text != nullptr);
    }
    bool binary(json::binary_t&) { return scalar(false); }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& name) {
        if (depth_ == 1) field_ = jsonFieldNamed(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool complete() const { return complete_; }
    bool sawWrongType() const { return wrongType_; }
    const SSO& pending() const { return pending_; }

  private:
    bool memberValue() const { return depth_ == 1; }

    // A scalar outside any object is a top-level value that is not an object.
    bool scalar(bool taken) {
        if (depth_ == 0) return false;
        if (depth_ == 1 && field_ != Field::None && !taken) wrongType_ = true;
        return true;
    }
    bool open(bool object) {
        if (depth_ == 0 && !object) return false;
        if (depth_ == 1 && field_ != Field::None) wrongType_ = true;
        return ++depth_ <= kBodyNestingLimit;
    }
    bool close() {
        if (--depth_ == 0) complete_ = true;
        return true;
    }

    SSO pending_;
    Field field_ = Field::None;
    int depth_ = 0;
    bool complete_ = false;
    bool wrongType_ = false;
};

// ---------------------------------------------------------------- XML

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmedXmlSpace(std::string_view text) {
    while (!text.empty() && isXmlSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isXmlSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Expat reports a namespaced name as "uri<separator>local"; names themselves never hold the separator.
constexpr char kNamespaceSeparator = ' ';

std::string_view localName(const XML_Char* name) {
    std::string_view full(name);
    const auto cut = full.rfind(kNamespaceSeparator);
    return cut == std::string_view::npos ? full : full.substr(cut + 1);
}

// Sets each field as its element ends. A field's text is its element's whole text content: the character
// data of the element and of any elements inside it, in document order.
class XmlRecordReader {
  public:
    XmlRecordReader(XML_Parser parser, SSO& record) : parser_(parser), record_(record) {
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &XmlRecordReader::onStart, &XmlRecordReader::onEnd);
        XML_SetCharacterDataHandler(parser_, &XmlRecordReader::onText);
        // Entity declarations are refused outright, so no entity can ever be expanded ("billion laughs").
        XML_SetEntityDeclHandler(parser_, &XmlRecordReader::onEntityDeclaration);
    }

    bool recordEnded() const { return recordEnded_; }

  private:
    // Expat may still deliver a call-back or two after a stop; they are ignored.
    static void onStart(void* self, const XML_Char* name, const XML_Char**) {
        auto* reader = static_cast<XmlRecordReader*>(self);
        if (!reader->stopped_) reader->start(localName(name));
    }
    static void onEnd(void* self, const XML_Char*) {
        auto* reader = static_cast<XmlRecordReader*>(self);
        if (!reader->stopped_) reader->end();
    }
    static void onText(void* self, const XML_Char* text, int length) {
        auto* reader = static_cast<XmlRecordReader*>(self);
        if (!reader->stopped_ && reader->depth_ >= 2 && reader->field_ != Field::None) {
            reader->text_.append(text, length);
        }
    }
    static void onEntityDeclaration(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                    const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<XmlRecordReader*>(self)->stop();
    }

    void stop() {
        stopped_ = true;
        XML_StopParser(parser_, XML_FALSE);
    }

    void start(std::string_view name) {
        if (++depth_ > kBodyNestingLimit) {
            stop();
            return;
        }
        if (depth_ == 2) {
            field_ = fieldNamed(name);
            text_.clear();
        }
    }

    void end() {
        if (depth_ == 2 && field_ != Field::None && !commitField()) {
            stop();
            return;
        }
        if (depth_ == 2) field_ = Field::None;
        if (--depth_ == 0) {
            recordEnded_ = true;
            stop();  // whatever follows the record is not read
        }
    }

    bool commitField() {
        if (field_ != Field::Date) {
            *textField(record_, field_) = text_;
            return true;
        }
        if (text_.empty()) {
            record_.Date = 0;
            return true;
        }
        const auto date = parseDate(trimmedXmlSpace(text_));
        if (!date) return false;
        record_.Date = *date;
        return true;
    }

    XML_Parser parser_;
    SSO& record_;
    int depth_ = 0;
    Field field_ = Field::None;
    std::string text_;
    bool recordEnded_ = false;
    bool stopped_ = false;
};

struct XmlParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// ---------------------------------------------------------------- YAML

// Reads a string in place, so the YAML parser does not need a copy of the body.
class ViewStreamBuffer : public std::streambuf {
  public:
    explicit ViewStreamBuffer(std::string_view bytes) {
        char* begin = const_cast<char*>(bytes.data());  // only ever read
        setg(begin, begin, begin + bytes.size());
    }
};

std::optional<std::uint64_t> digitsValue(std::string_view digits, int base) {
    std::uint64_t value = 0;
    bool sawDigit = false;
    for (char c : digits) {
        if (c == '_') continue;
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0 || digit >= base) return std::nullopt;
        if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(digit)) /
                        static_cast<std::uint64_t>(base)) {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        sawDigit = true;
    }
    if (!sawDigit) return std::nullopt;
    return value;
}

// The YAML integer forms: optional sign, then 0x (hexadecimal), 0o or a leading 0 (octal), 0b (binary) or
// decimal digits; underscores among the digits are ignored.
std::optional<std::int64_t> yamlInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    int base = 10;
    if (text.starts_with("0x")) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.starts_with("0o")) {
        base = 8;
        text.remove_prefix(2);
    } else if (text.starts_with("0b")) {
        base = 2;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text.front() == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    const auto magnitude = digitsValue(text, base);
    if (!magnitude) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (*magnitude > kMax + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - *magnitude);
    }
    if (*magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
}

// A YAML float (digits with a point or an exponent, underscores ignored) within the signed 64-bit range,
// cut to its integer part.
std::optional<std::int64_t> yamlFloatCut(std::string_view text) {
    std::string plain;
    bool sawDigit = false, sawPoint = false, sawExponent = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_' && !sawExponent) continue;
        if (c >= '0' && c <= '9') {
            sawDigit = true;
        } else if ((c == '+' || c == '-') && (i == 0 || text[i - 1] == 'e' || text[i - 1] == 'E')) {
        } else if (c == '.' && !sawPoint && !sawExponent) {
            sawPoint = true;
        } else if ((c == 'e' || c == 'E') && sawDigit && !sawExponent && i + 1 < text.size()) {
            sawExponent = true;
        } else {
            return std::nullopt;
        }
        plain.push_back(c);
    }
    if (!sawDigit || !(sawPoint || sawExponent)) return std::nullopt;
    if (plain.front() == '+') plain.erase(0, 1);
    double value = 0;
    const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    if (error != std::errc() || end != plain.data() + plain.size()) return std::nullopt;
    // 2^63 is exactly representable; the range is [-2^63, 2^63).
    if (!(value >= -0x1p63 && value < 0x1p63)) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(value));
}

constexpr std::string_view kPlainTag = "?";  // a plain scalar without a tag: resolved by its content
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";

std::optional<std::int64_t> yamlDate(std::string_view tag, std::string_view value) {
    if (tag == kPlainTag) {
        if (auto integer = yamlInteger(value)) return integer;
        return yamlFloatCut(value);
    }
    if (tag == kIntTag) return yamlInteger(value);
    if (tag == kFloatTag) {
        if (auto integer = yamlInteger(value)) return integer;
        return yamlFloatCut(value);
    }
    return std::nullopt;
}

Field yamlKeyNamed(std::string_view name) {
    if (name == "appkey") return Field::Appkey;
    if (name == "date") return Field::Date;
    if (name == "filepath") return Field::FilePath;
    if (name == "sign") return Field::Sign;
    return Field::None;
}

// Follows the events of the first document and looks only at the scalars directly under the top mapping.
// An alias is resolved by a table of anchored scalars and never expanded, so alias bombs cost nothing.
class YamlRecordHandler : public YAML::EventHandler {
  public:
    explicit YamlRecordHandler(const SSO& record) : pending_(record) {}

    bool wasMapping() const { return topKind_ == TopKind::Mapping; }
    bool sawWrongType() const { return wrongType_; }
    bool documentEnded() const { return documentEnded_; }
    const SSO& pending() const { return pending_; }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override { documentEnded_ = true; }

    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
        remember(anchor, Node{Node::Kind::Null, "", ""});
        node(Node{Node::Kind::Null, "", ""});
    }
    void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
        const auto found = anchored_.find(anchor);
        node(found == anchored_.end() ? Node{Node::Kind::Collection, "", ""} : found->second);
    }
    void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        Node scalar{Node::Kind::Scalar, tag, value};
        remember(anchor, scalar);
        node(scalar);
    }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        openCollection(anchor, false);
    }
    void OnSequenceEnd() override { closeCollection(); }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        openCollection(anchor, true);
    }
    void OnMapEnd() override { closeCollection(); }

  private:
    struct Node {
        enum class Kind { Null, Scalar, Collection } kind;
        std::string tag;
        std::string value;
    };
    enum class TopKind { Unseen, Mapping, Other };

    void remember(YAML::anchor_t anchor, const Node& node) {
        if (anchor != YAML::NullAnchor) anchored_[anchor] = node;
    }

    // A complete node: at depth 0 the document itself, at depth 1 a key or a value of the top mapping.
    void node(const Node& node) {
        if (depth_ == 0) {
            topKind_ = TopKind::Other;
            return;
        }
        if (depth_ != 1 || topKind_ != TopKind::Mapping) return;
        if (expectingKey_) {
            field_ = node.kind == Node::Kind::Scalar ? yamlKeyNamed(node.value) : Field::None;
            expectingKey_ = false;
            return;
        }
        setField(node);
        expectingKey_ = true;
    }

    void setField(const Node& node) {
        if (field_ == Field::None) return;
        if (node.kind == Node::Kind::Collection) {
            wrongType_ = true;
        } else if (field_ == Field::Date) {
            if (node.kind == Node::Kind::Null) {
                pending_.Date = 0;
            } else if (const auto date = yamlDate(node.tag, node.value)) {
                pending_.Date = *date;
            } else {
                wrongType_ = true;
            }
        } else {
            *textField(pending_, field_) = node.kind == Node::Kind::Null ? "" : node.value;
        }
    }

    void openCollection(YAML::anchor_t anchor, bool mapping) {
        remember(anchor, Node{Node::Kind::Collection, "", ""});
        if (depth_ == 0) topKind_ = mapping ? TopKind::Mapping : TopKind::Other;
        ++depth_;
    }
    void closeCollection() {
        if (--depth_ == 1) node(Node{Node::Kind::Collection, "", ""});
    }

    SSO pending_;
    std::unordered_map<YAML::anchor_t, Node> anchored_;
    TopKind topKind_ = TopKind::Unseen;
    int depth_ = 0;
    bool expectingKey_ = true;
    Field field_ = Field::None;
    bool wrongType_ = false;
    bool documentEnded_ = false;
};

// ---------------------------------------------------------------- MessagePack

// Walks one value without building it: container sizes are only counted, so a header that claims
// billions of elements allocates nothing. The record is written only if the whole value is well-formed.
class MsgpackRecordVisitor : public msgpack::null_visitor {
  public:
    explicit MsgpackRecordVisitor(const SSO& record) : pending_(record) {}

    enum class TopKind { Unseen, Nil, Map, Array, Other };
    TopKind topKind() const { return topKind_; }
    bool stopped() const { return stopped_; }
    const SSO& pending() const { return pending_; }

    bool visit_nil() {
        if (depth_ == 0) topKind_ = TopKind::Nil;
        if (atField()) {
            if (field_ == Field::Date) {
                pending_.Date = 0;
            } else {
                *textField(pending_, field_) = "";
            }
        }
        return true;
    }
    bool visit_boolean(bool) { return other(); }
    bool visit_positive_integer(std::uint64_t value) {
        // Above the signed range the same 64 bits are taken, so the date turns negative.
        return integer(static_cast<std::int64_t>(value));
    }
    bool visit_negative_integer(std::int64_t value) { return integer(value); }
    bool visit_float32(float) { return other(); }
    bool visit_float64(double) { return other(); }
    bool visit_str(const char* bytes, std::uint32_t size) { return text(std::string_view(bytes, size)); }
    bool visit_bin(const char* bytes, std::uint32_t size) { return text(std::string_view(bytes, size)); }
    bool visit_ext(const char*, std::uint32_t) { return other(); }

    bool start_array(std::uint32_t) { return open(TopKind::Array); }
    bool start_array_item() {
        if (depth_ == 1) {
            constexpr Field kRecordOrder[] = {Field::Appkey, Field::Date, Field::FilePath, Field::Sign};
            field_ = itemIndex_ < 4 ? kRecordOrder[itemIndex_] : Field::None;
            ++itemIndex_;
        }
        return true;
    }
    bool end_array() { return close(); }
    bool start_map(std::uint32_t) { return open(TopKind::Map); }
    bool start_map_key() {
        if (depth_ == 1) {
            inKey_ = true;
            field_ = Field::None;
        }
        return true;
    }
    bool start_map_value() {
        if (depth_ == 1) inKey_ = false;
        return true;
    }
    bool end_map() { return close(); }

  private:
    // A value that sits directly in the top container, in a field's place, while decoding still goes on.
    bool atField() const { return depth_ == 1 && !inKey_ && field_ != Field::None && !stopped_; }

    bool integer(std::int64_t value) {
        if (atField()) {
            if (field_ == Field::Date) {
                pending_.Date = value;
            } else {
                stopped_ = true;
            }
        }
        return other(false);
    }
    bool text(std::string_view value) {
        if (depth_ == 1 && inKey_) field_ = fieldNamed(value);
        if (atField()) {
            if (field_ == Field::Date) {
                stopped_ = true;
            } else {
                textField(pending_, field_)->assign(value);
            }
        }
        return other(false);
    }
    // Any value: at the top it is neither map, array nor nil; in a field's place it has the wrong type.
    bool other(bool wrongTypeForField = true) {
        if (depth_ == 0) topKind_ = TopKind::Other;
        if (wrongTypeForField && atField()) stopped_ = true;
        return true;
    }
    bool open(TopKind kind) {
        if (depth_ == 0) topKind_ = kind;
        if (atField()) stopped_ = true;
        if (depth_ == 1 && inKey_) field_ = Field::None;
        return ++depth_ <= kBodyNestingLimit;
    }
    bool close() {
        --depth_;
        return true;
    }

    SSO pending_;
    TopKind topKind_ = TopKind::Unseen;
    int depth_ = 0;
    Field field_ = Field::None;
    bool inKey_ = false;
    std::size_t itemIndex_ = 0;
    bool stopped_ = false;
};

}  // namespace

bool fillFromJson(std::string_view body, SSO& record) {
    JsonRecordHandler handler(record);
    // Not strict: the parser stops after the first value and never looks at what follows.
    const bool parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &handler,
                                                  nlohmann::json::input_format_t::json, false);
    if (!parsed || !handler.complete()) return false;
    record = handler.pending();
    return !handler.sawWrongType();
}

bool fillFromXml(std::string_view body, SSO& record) {
    std::unique_ptr<XML_ParserStruct, XmlParserFree> parser(XML_ParserCreateNS(nullptr, kNamespaceSeparator));
    if (!parser) throw std::bad_alloc();
    XmlRecordReader reader(parser.get(), record);
    // Expat takes an int length; a longer body is read in pieces.
    constexpr std::size_t kPiece = 1 << 30;
    while (!reader.recordEnded()) {
        const std::size_t length = std::min(body.size(), kPiece);
        const bool last = length == body.size();
        if (XML_Parse(parser.get(), body.data(), static_cast<int>(length), last) != XML_STATUS_OK) break;
        body.remove_prefix(length);
        if (last) break;
    }
    return reader.recordEnded();
}

bool fillFromYaml(std::string_view body, SSO& record) {
    const bool cut = body.size() > kYamlBodyLimit;
    if (cut) body = body.substr(0, kYamlBodyLimit);
    ViewStreamBuffer buffer(body);
    std::istream stream(&buffer);
    YamlRecordHandler handler(record);
    try {
        YAML::Parser parser(stream);
        if (!parser.HandleNextDocument(handler)) return false;
        // A cut body holds the whole first document only if something follows it before the cut.
        if (cut && !parser) return false;
    } catch (const YAML::Exception&) {
        // Past the first document this is a fault of a later one, which is never read.
        if (!handler.documentEnded()) return false;
    }
    if (!handler.wasMapping()) return false;
    record = handler.pending();
    return !handler.sawWrongType();
}

bool fillFromMsgpack(std::string_view body, SSO& record) {
    MsgpackRecordVisitor visitor(record);
    std::size_t offset = 0;
    if (!msgpack::parse(body.data(), body.size(), offset, visitor)) return false;
    switch (visitor.topKind()) {
        case MsgpackRecordVisitor::TopKind::Nil:
            return true;
        case MsgpackRecordVisitor::TopKind::Map:
        case MsgpackRecordVisitor::TopKind::Array:
            record = visitor.pending();
            return !visitor.stopped();
        default:
            return false;
    }
}

}  // namespace kestrum::auth
