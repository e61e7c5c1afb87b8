/*
 * Maps file extensions to media types. MimeTable starts from a built-in list; fromFiles then loads
 * the first globs2 file that opens, or, when none does, every mime.types file in turn. Each entry
 * is kept twice, under the extension as written and lower-cased, so lookup tries an exact match
 * before a case-insensitive one. hostMimeTable builds the host's table once per process, and
 * typeByExtension looks up a file name's final extension, giving an empty view when nothing
 * matches.
 */
#include "frame/mime.hpp"

#include <fstream>
#include <mutex>
#include <optional>

namespace kestrum::frame {
namespace {

struct BuiltinRow {
    std::string_view extension;
    std::string_view type;
};

constexpr BuiltinRow kBuiltinTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

const std::vector<std::string> kHostGlobsFiles = {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"};
const std::vector<std::string> kHostMimeTypesFiles = {"/etc/mime.types", "/etc/apache2/mime.types",
                                                      "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"};

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Type "/" subtype, each a non-empty run without blanks or separators; parameters may follow ";".
bool plausibleMediaType(std::string_view type) {
    const std::string_view essence = trim(type.substr(0, type.find(';')));
    const auto slash = essence.find('/');
    // Rejects "x", "/x" and "x/".
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size()) return false;
    for (char c : essence)
        if (isBlank(c) || c == '"' || c == ',' || static_cast<unsigned char>(c) < 0x20) return false;
    return essence.find('/', slash + 1) == std::string_view::npos;
}

bool hasCharsetParameter(std::string_view type) {
    std::size_t semicolon = type.find(';');
    while (semicolon != std::string_view::npos) {
        std::string_view parameter = type.substr(semicolon + 1);
        const std::size_t next = parameter.find(';');
        parameter = trim(parameter.substr(0, next));
        // Matches regardless of case at the start of a trimmed parameter, so "text/plain;
        // Charset=latin1" counts.
        if (toLowerAscii(parameter.substr(0, 8)) == "charset=") return true;
        // next is relative to parameter, which begins one past the current semicolon.
        semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;
    }
    return false;
}

// Text types are served as UTF-8 unless the database says otherwise.
std::string withTextCharset(std::string_view type) {
    if (type.substr(0, 5) != "text/" || hasCharsetParameter(type)) return std::string(type);
    // "text/X-Foo" becomes "text/x-foo; charset=utf-8", while a type with parameters keeps its
    // case and gets the charset appended.
    if (type.find(';') == std::string_view::npos) return toLowerAscii(type) + "; charset=utf-8";
    return std::string(type) + "; charset=utf-8";
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        // Runs of blanks of any length separate fields; a blank line yields none.
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

}  // namespace

MimeTable::MimeTable() {
    for (const auto& row : kBuiltinTypes) {
        // Built-in extensions are already lower-case, so both maps get the same key.
        exact_.emplace(row.extension, row.type);
        lower_.emplace(row.extension, row.type);
    }
}

void MimeTable::set(std::string_view extension, std::string_view type) {
    // An implausible type is ignored, keeping any earlier entry for the extension.
    if (!plausibleMediaType(type)) return;
    std::string stored = withTextCharset(type);
    // Replaces an existing entry, so a later call wins.
    exact_.insert_or_assign(std::string(extension), stored);
    lower_.insert_or_assign(toLowerAscii(extension), std::move(stored));
}

// globs2 lines are "weight:type:*.ext[:flags]", heaviest first, so the first line for an extension wins.
bool MimeTable::loadGlobs(const std::string& file) {
    std::ifstream in(file);
    if (!in.is_open()) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view rest = line;
        const auto firstColon = rest.find(':');
        if (firstColon == std::string_view::npos) continue;
        const std::string_view weight = rest.substr(0, firstColon);
        rest.remove_prefix(firstColon + 1);
        const auto secondColon = rest.find(':');
        if (secondColon == std::string_view::npos) continue;
        const std::string_view type = rest.substr(0, secondColon);
        rest.remove_prefix(secondColon + 1);
        const std::string_view glob = rest.substr(0, rest.find(':'));
        // Skips comments and globs that are not "*." followed by at least one character.
        if (weight.empty() || weight[0] == '#' || glob.size() < 3 || glob[0] != '*' || glob[1] != '.')
            continue;
        const std::string_view extension = glob.substr(1);
        // Only plain suffixes are used; wildcard and bracket patterns are skipped.
        if (extension.find_first_of("?*[") != std::string_view::npos) continue;
        // An extension already present as written, from the built-ins or an earlier heavier line,
        // is kept.
        if (exact_.find(extension) != exact_.end()) continue;
        set(extension, type);
    }
    // True once the file opens, even if no line was usable, which ends the search in fromFiles.
    return true;
}

// mime.types lines are "type ext1 ext2 ..."; a later line replaces what an earlier one said.
void MimeTable::loadMimeTypes(const std::string& file) {
    std::ifstream in(file);
    if (!in.is_open()) return;
    std::string line;
    while (std::getline(in, line)) {
        const auto fields = splitFields(line);
        // fields is non-empty here, so fields[0][0] exists; comment lines and types with no
        // extensions are skipped.
        if (fields.size() <= 1 || fields[0][0] == '#') continue;
        for (std::size_t i = 1; i < fields.size(); ++i) {
            // A "#" field starts a trailing comment and ends the line's extensions.
            if (fields[i][0] == '#') break;
            set("." + std::string(fields[i]), fields[0]);
        }
    }
}

MimeTable MimeTable::fromFiles(const std::vector<std::string>& globsFiles,
                               const std::vector<std::string>& mimeTypesFiles) {
    MimeTable table;
    for (const auto& file : globsFiles)
        if (table.loadGlobs(file)) return table;
    for (const auto& file : mimeTypesFiles) table.loadMimeTypes(file);
    return table;
}

std::string_view MimeTable::lookup(std::string_view extension) const {
    if (auto it = exact_.find(extension); it != exact_.end()) return it->second;
    char buffer[32];
    std::string heapCopy;
    std::string_view lowered;
    // Extensions of up to 32 bytes are lower-cased on the stack, avoiding an allocation per
    // lookup.
    if (extension.size() <= sizeof buffer) {
        for (std::size_t i = 0; i < extension.size(); ++i) {
            const char c = extension[i];
            buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
        }
        lowered = std::string_view(buffer, extension.size());
    } else {
        heapCopy = toLowerAscii(extension);
        lowered = heapCopy;
    }
    if (auto it = lower_.find(lowered); it != lower_.end()) return it->second;
    // An unknown extension gives an empty view.
    return {};
}

const MimeTable& hostMimeTable() {
    static std::once_flag once;
    static std::optional<MimeTable> table;
    // call_once makes concurrent first callers wait for one build; afterwards the table is only
    // read and lives until the process ends.
    std::call_once(once, [] { table.emplace(MimeTable::fromFiles(kHostGlobsFiles, kHostMimeTypesFiles)); });
    return *table;
}

std::string_view typeByExtension(std::string_view fileName) {
    const auto dot = fileName.find_last_of("./");
    // Searching for "/" too keeps a dot in a directory name from counting: "dir.d/file" gives
    // nothing, "a.tar.gz" gives ".gz".
    if (dot == std::string_view::npos || fileName[dot] != '.') return {};
    return hostMimeTable().lookup(fileName.substr(dot));
}

}  // namespace kestrum::frame
