#pragma once
// Content types by file extension: a built-in table extended once from the host's MIME database.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrum::frame {

class MimeTable {
  public:
    // The built-in rows alone.
    MimeTable();

    // Built-in rows, then the first readable globs2 file; only when none is readable, every readable
    // mime.types file in order.
    static MimeTable fromFiles(const std::vector<std::string>& globsFiles,
                               const std::vector<std::string>& mimeTypesFiles);

    // Exact extension (".png") first, then its lower-case form; "" when unknown.
    std::string_view lookup(std::string_view extension) const;

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

    void set(std::string_view extension, std::string_view type);
    bool loadGlobs(const std::string& file);
    void loadMimeTypes(const std::string& file);

    Map exact_;
    Map lower_;
};

// The process-wide table, read from the host's files at the first call.
const MimeTable& hostMimeTable();

// The content type for a file name's extension (from its last "."), "" when none is known.
std::string_view typeByExtension(std::string_view fileName);

}  // namespace kestrum::frame
