// The registry: a tree of keys, each with named string values, kept in one
// text file.
//
// File: $AUDIOLIB_REGISTRY if set and not empty, else
// $XDG_CONFIG_HOME/audiolib/registry, else ~/.config/audiolib/registry.
// Readers hold a shared lock, writers an exclusive one (on "<file>.lock", which
// is never replaced, so the lock outlives the renames). A write makes a
// temporary file beside the registry, flushes it and renames it over the old
// one, so a crash or a second writer never leaves a file half-written (the
// temporary file of a writer that died is removed by the next writer); the
// file ends with a line holding the number of entries and a checksum, so a file
// cut short or garbled is reported (REGDB_E_READREGDB) and never written over.
//
// Key paths are names joined by '\'; names are compared without regard to
// ASCII case and keep the case they were made with. The value named "" is a
// key's default value. All text is UTF-8.
//
// File format:
//   audiolib-registry 1
//   key "<path>"                 one line per key, parents before children
//   value "<name>" "<text>"      values of the key above
//   end <entries> <checksum>     entries: key and value lines; checksum: FNV-1a
//                                64-bit, 16 hex digits, of every byte before this line
// Inside quotes: \\ \" \n \t and \xHH for other control bytes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/types.h"

namespace automation {

struct CaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

class RegistryTree {
public:
    RegistryTree();
    RegistryTree(const RegistryTree& other);
    RegistryTree& operator=(const RegistryTree& other);
    RegistryTree(RegistryTree&&) noexcept;
    RegistryTree& operator=(RegistryTree&&) noexcept;
    ~RegistryTree();

    bool hasKey(std::string_view path) const;
    // Makes the key and its missing parents. An empty path is the root.
    void createKey(std::string_view path);
    // Removes the key with everything below it; false when it was not there.
    bool deleteTree(std::string_view path);
    // Makes the key when missing.
    void setValue(std::string_view path, std::string_view name, std::string_view text);
    std::optional<std::string> value(std::string_view path, std::string_view name = {}) const;
    bool deleteValue(std::string_view path, std::string_view name);
    // Names of the subkeys / values in their sorted order; empty for a missing key.
    std::vector<std::string> subkeys(std::string_view path) const;
    std::vector<std::string> valueNames(std::string_view path) const;

    bool operator==(const RegistryTree& other) const;

    struct Key;  // opaque outside registry.cpp

    std::string serialize() const;
    // REGDB_E_READREGDB when the text is cut short, garbled or malformed;
    // `why` then says what was wrong.
    static HRESULT parse(std::string_view text, RegistryTree& out, std::string* why = nullptr);

private:
    std::unique_ptr<Key> root_;
};

class Registry {
public:
    static std::string defaultPath();
    explicit Registry(std::string path = defaultPath());

    const std::string& path() const { return path_; }
    // A missing file is an empty tree.
    HRESULT read(RegistryTree& out, std::string* why = nullptr) const;
    // Reads the tree under the exclusive lock, lets `change` edit it and, if
    // `change` succeeded, writes it back atomically. REGDB_E_READREGDB when the
    // file on disk is damaged (left as it is), REGDB_E_WRITEREGDB when it
    // cannot be written (the old file stays), else what `change` returned.
    HRESULT update(const std::function<HRESULT(RegistryTree&)>& change, std::string* why = nullptr);

private:
    std::string path_;
};

}  // namespace automation
