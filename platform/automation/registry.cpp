/*
 * Holds a tree of named keys with text values, turns it into a checked text form and back, and
 * keeps that text in one file that several processes can share. Reading takes a shared lock on a
 * separate lock file and parses the whole file; updating takes the exclusive lock, loads the tree,
 * lets a callback change it, writes a temporary file and renames it over the old one. Names are
 * looked up without regard to ASCII case but keep the spelling they were first given. A parsed
 * tree is handed out only after its header, end line, checksum and entry count have been verified.
 */
#include "platform/automation/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace automation {

namespace {

// Folds ASCII letters only, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::vector<std::string_view> splitPath(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('\\', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

// FNV-1a: xor first, then multiply, with the product wrapping at 64 bits.
std::uint64_t fnv1a64(std::string_view s)
{
    std::uint64_t h = 14695981039346656037ull;
    // Unsigned, so that bytes from 0x80 up are not sign-extended into the upper bits of the hash.
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Writes s so that it fits on one line and unquote can restore it byte for byte. Newlines must be
// escaped because parse splits the text at them before it looks at quotes.
void quote(std::string& out, std::string_view s)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                // High digit first: byte 0x1f gives hex[1] and hex[15], written as \x1f.
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// Reads one quoted string at s[i]; advances i past it.
bool unquote(std::string_view s, std::size_t& i, std::string& out)
{
    // On failure out may hold the part read so far, and i is left where reading stopped; callers
    // must go by the return value.
    out.clear();
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            ++i;
            return true;
        }
        // quote never writes bytes below 0x20 as they are, so one here means the text did not come
        // from it.
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= s.size()) return false;
        switch (s[i]) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'x': {
            // Both digits, at i + 1 and i + 2, must lie inside s before they are read.
            if (i + 2 >= s.size()) return false;
            // Accepts lower-case digits only, matching what quote writes; others give -1.
            auto hv = [](char h) {
                if (h >= '0' && h <= '9') return h - '0';
                if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                return -1;
            };
            int a = hv(s[i + 1]), b = hv(s[i + 2]);
            if (a < 0 || b < 0) return false;
            out += static_cast<char>(a * 16 + b);
            // Leaves i on the second digit, and the loop's own ++i then moves past it.
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return false;
}

// Callers that want no explanation pass null for why.
void setWhy(std::string* why, std::string text)
{
    if (why) *why = std::move(text);
}

}  // namespace

// Orders the maps of keys and values. Names that differ only in ASCII case are equivalent, so "AB"
// and "ab" share one entry. When one name is a prefix of the other the shorter comes first.
bool CaseLess::operator()(std::string_view a, std::string_view b) const
{
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        char x = lower(a[i]), y = lower(b[i]);
        // Compared as unsigned so that bytes from 0x80 up sort after ASCII whether or not char is
        // signed.
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    return a.size() < b.size();
}

// One node of the tree, owning its children. A child's name repeats its map key in the spelling
// first used; the root's name is empty.
struct RegistryTree::Key {
    std::string name;
    std::map<std::string, std::string, CaseLess> values;
    std::map<std::string, std::unique_ptr<Key>, CaseLess> children;

    // Copies the whole subtree, recursing once per level.
    std::unique_ptr<Key> clone() const
    {
        auto k = std::make_unique<Key>();
        k->name = name;
        k->values = values;
        for (const auto& [n, c] : children) k->children.emplace(n, c->clone());
        return k;
    }
    // Stricter than lookup: names are compared by exact spelling here, so trees holding "Foo" and
    // "foo" differ.
    bool equals(const Key& o) const
    {
        if (name != o.name || values != o.values || children.size() != o.children.size()) return false;
        // Both maps have the same order and, as checked above, the same size, so one end test
        // serves both iterators.
        for (auto a = children.begin(), b = o.children.begin(); a != children.end(); ++a, ++b)
            if (a->first != b->first || !a->second->equals(*b->second)) return false;
        return true;
    }
};

RegistryTree::RegistryTree() : root_(std::make_unique<Key>()) {}
RegistryTree::RegistryTree(const RegistryTree& other) : root_(other.root_->clone()) {}
RegistryTree& RegistryTree::operator=(const RegistryTree& other)
{
    // The clone is complete before the old tree is dropped, so a clone that throws leaves this
    // tree as it was.
    if (this != &other) root_ = other.root_->clone();
    return *this;
}
// The source gets the fresh empty root, not null, because the other methods use root_ without a
// check.
RegistryTree::RegistryTree(RegistryTree&& o) noexcept : root_(std::make_unique<Key>()) { std::swap(root_, o.root_); }
RegistryTree& RegistryTree::operator=(RegistryTree&& o) noexcept
{
    // The source ends up with this object's former content rather than empty.
    std::swap(root_, o.root_);
    return *this;
}
RegistryTree::~RegistryTree() = default;

// An empty path names the root and so gives true.
bool RegistryTree::hasKey(std::string_view path) const
{
    const Key* k = root_.get();
    for (auto part : splitPath(path)) {
        auto it = k->children.find(part);
        if (it == k->children.end()) return false;
        k = it->second.get();
    }
    return true;
}

// Makes each missing level on the way down. Existing keys keep their content and spelling, so
// repeating a call changes nothing.
void RegistryTree::createKey(std::string_view path)
{
    Key* k = root_.get();
    for (auto part : splitPath(path)) {
        auto it = k->children.find(part);
        if (it == k->children.end()) {
            auto child = std::make_unique<Key>();
            child->name = std::string(part);
            it = k->children.emplace(std::string(part), std::move(child)).first;
        }
        k = it->second.get();
    }
}

// Returns whether there was something to remove. An empty path clears the whole tree, including
// the root's values.
bool RegistryTree::deleteTree(std::string_view path)
{
    auto parts = splitPath(path);
    if (parts.empty()) {
        bool had = !root_->children.empty() || !root_->values.empty();
        root_ = std::make_unique<Key>();
        return had;
    }
    Key* k = root_.get();
    // Stops one part early, at the parent, because the entry has to be erased from the parent's
    // map.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto it = k->children.find(parts[i]);
        if (it == k->children.end()) return false;
        k = it->second.get();
    }
    auto it = k->children.find(parts.back());
    if (it == k->children.end()) return false;
    k->children.erase(it);
    return true;
}

void RegistryTree::setValue(std::string_view path, std::string_view name, std::string_view text)
{
    createKey(path);
    Key* k = root_.get();
    // createKey has just made sure that each part exists, so find cannot return end here.
    for (auto part : splitPath(path)) k = k->children.find(part)->second.get();
    // Replacing a text keeps the stored name: after setting "Path" and then "PATH" there is one
    // value, still called "Path".
    auto it = k->values.find(name);
    if (it == k->values.end())
        k->values.emplace(std::string(name), std::string(text));
    else
        it->second = std::string(text);
}

// A missing key and a missing value both give nullopt; a value that is present but empty gives an
// empty string.
std::optional<std::string> RegistryTree::value(std::string_view path, std::string_view name) const
{
    const Key* k = root_.get();
    for (auto part : splitPath(path)) {
        auto it = k->children.find(part);
        if (it == k->children.end()) return std::nullopt;
        k = it->second.get();
    }
    auto it = k->values.find(name);
    if (it == k->values.end()) return std::nullopt;
    return it->second;
}

// Removes the value only; its key stays even if nothing is left in it.
bool RegistryTree::deleteValue(std::string_view path, std::string_view name)
{
    Key* k = root_.get();
    for (auto part : splitPath(path)) {
        auto it = k->children.find(part);
        if (it == k->children.end()) return false;
        k = it->second.get();
    }
    return k->values.erase(std::string(name)) > 0;
}

// Names come in CaseLess order. A missing key and a key without children both give an empty list;
// hasKey tells them apart.
std::vector<std::string> RegistryTree::subkeys(std::string_view path) const
{
    std::vector<std::string> names;
    const Key* k = root_.get();
    for (auto part : splitPath(path)) {
        auto it = k->children.find(part);
        if (it == k->children.end()) return names;
        k = it->second.get();
    }
    for (const auto& [n, c] : k->children) names.push_back(c->name);
    return names;
}

// As with subkeys, a missing key and one without values look the same to the caller.
std::vector<std::string> RegistryTree::valueNames(std::string_view path) const
{
    std::vector<std::string> names;
    const Key* k = root_.get();
    for (auto part : splitPath(path)) {
        auto it = k->children.find(part);
        if (it == k->children.end()) return names;
        k = it->second.get();
    }
    for (const auto& [n, v] : k->values) names.push_back(n);
    return names;
}

bool RegistryTree::operator==(const RegistryTree& other) const { return root_->equals(*other.root_); }

namespace {

// parse compares this line exactly, newline included, so changing it makes existing files
// unreadable.
constexpr std::string_view kHeader = "audiolib-registry 1\n";

// Writes the descendants of k but not k itself. A value line belongs to the key line before it, so
// a child's values must be written before the recursion starts new key lines.
void writeKey(std::string& out, const RegistryTree::Key& k, const std::string& path, std::size_t& entries)
{
    for (const auto& [n, child] : k.children) {
        // Each key line carries its full path without a leading backslash: first A, then A\B.
        std::string p = path.empty() ? child->name : path + "\\" + child->name;
        out += "key ";
        quote(out, p);
        out += '\n';
        ++entries;
        for (const auto& [vn, vt] : child->values) {
            out += "value ";
            quote(out, vn);
            out += ' ';
            quote(out, vt);
            out += '\n';
            ++entries;
        }
        writeKey(out, *child, p, entries);
    }
}

}  // namespace

std::string RegistryTree::serialize() const
{
    std::string out(kHeader);
    std::size_t entries = 0;
    // Values of the root itself are kept under the empty path.
    for (const auto& [vn, vt] : root_->values) {
        out += "value ";
        quote(out, vn);
        out += ' ';
        quote(out, vt);
        out += '\n';
        ++entries;
    }
    writeKey(out, *root_, "", entries);
    char tail[64];
    // The hash is taken before the tail is appended and covers the header and all entries. The
    // zero-padded width of 16 matters, since parse checks the exact length of this line.
    std::snprintf(tail, sizeof tail, "end %zu %016llx\n", entries, static_cast<unsigned long long>(fnv1a64(out)));
    out += tail;
    return out;
}

// result is assigned only on success; on failure it keeps its content and why, if given, gets the
// reason.
HRESULT RegistryTree::parse(std::string_view text, RegistryTree& result, std::string* why)
{
    if (text.substr(0, kHeader.size()) != kHeader) {
        setWhy(why, "not a registry file (bad first line)");
        return REGDB_E_READREGDB;
    }
    // Newlines inside strings are escaped, so this pattern cannot occur within an entry. In an
    // empty registry the newline that matches is the one ending the header.
    std::size_t endLine = text.rfind("\nend ");
    if (endLine == std::string_view::npos || text.empty() || text.back() != '\n') {
        setWhy(why, "registry file is cut short (no end line)");
        return REGDB_E_READREGDB;
    }
    // Includes the newline before the end line, so body is exactly the text that serialize hashed.
    std::string_view body = text.substr(0, endLine + 1);
    std::string_view tail = text.substr(endLine + 1);
    unsigned long long entries = 0, sum = 0;
    char extra = 0;
    std::string tailStr(tail);
    // Three conversions succeed only if a character follows the sum, and it must be the newline.
    // The length check then rejects padding, short sums and trailing text: with 5 entries the line
    // must be 4 + 1 + 1 + 16 + 1 = 23 characters.
    if (std::sscanf(tailStr.c_str(), "end %llu %16llx%c", &entries, &sum, &extra) != 3 || extra != '\n' ||
        tailStr.size() != std::string("end ").size() + std::to_string(entries).size() + 1 + 16 + 1) {
        setWhy(why, "registry file has a malformed end line");
        return REGDB_E_READREGDB;
    }
    if (fnv1a64(body) != sum) {
        setWhy(why, "registry file is damaged (checksum mismatch)");
        return REGDB_E_READREGDB;
    }
    RegistryTree tree;
    std::string current;  // path of the key the value lines belong to
    bool haveKey = false;
    unsigned long long seen = 0;
    std::size_t pos = kHeader.size();
    std::size_t lineNo = 1;
    while (pos < body.size()) {
        // body ends with a newline, so this search always succeeds while pos is inside it.
        std::size_t nl = body.find('\n', pos);
        std::string_view line = body.substr(pos, nl - pos);
        pos = nl + 1;
        ++lineNo;
        std::size_t i;
        std::string a, b;
        bool ok = false;
        if (line.substr(0, 4) == "key ") {
            i = 4;
            // The string must fill the rest of the line, and an empty path is refused because the
            // root has no key line.
            ok = unquote(line, i, a) && i == line.size() && !a.empty();
            if (ok) {
                tree.createKey(a);
                current = a;
                haveKey = true;
            }
        } else if (line.substr(0, 6) == "value ") {
            i = 6;
            // ++i steps over the single space between name and text. Either string may be empty.
            ok = unquote(line, i, a) && i < line.size() && line[i] == ' ' && unquote(line, ++i, b) &&
                 i == line.size();
            if (ok) tree.setValue(haveKey ? current : std::string(), a, b);
        }
        if (!ok) {
            setWhy(why, "registry file line " + std::to_string(lineNo) + " is malformed");
            return REGDB_E_READREGDB;
        }
        ++seen;
    }
    if (seen != entries) {
        setWhy(why, "registry file holds " + std::to_string(seen) + " entries, its end line says " +
                        std::to_string(entries));
        return REGDB_E_READREGDB;
    }
    // The last step, after all checks, so a caller never receives a half-read tree.
    result = std::move(tree);
    return S_OK;
}

// --- the file ---

std::string Registry::defaultPath()
{
    // A variable that is set but empty counts as unset. With none of the three usable the path is
    // relative to the current directory.
    const char* explicitPath = std::getenv("AUDIOLIB_REGISTRY");
    if (explicitPath && *explicitPath) return explicitPath;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config) return std::string(config) + "/audiolib/registry";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/audiolib/registry";
}

Registry::Registry(std::string path) : path_(std::move(path)) {}

namespace {

// The lock file; closes (and so unlocks) on destruction.
class FileLock {
public:
    FileLock(const std::string& path, int mode, bool create)
    {
        // The lock sits on its own file because update replaces the registry file by a rename; a
        // lock on that file would stay with the replaced one.
        std::string lockPath = path + ".lock";
        // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and so
        // prolonging the lock.
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
        // A reader of a registry it may not write still locks an existing lock
        // file: flock needs no write access.
        if (fd_ < 0 && mode == LOCK_SH) fd_ = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return;
        // Waits until the lock is free; a signal can interrupt the wait, which is then started
        // again.
        while (::flock(fd_, mode) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                // Marks the lock as not held, so held() reports it and the destructor does not
                // close the descriptor twice.
                fd_ = -1;
                return;
            }
        }
    }
    ~FileLock()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// 0 on success, -1 when the file does not exist, else errno.
int readFile(const std::string& path, std::string& out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? -1 : errno;
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may change errno.
            int e = errno;
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return 0;
}

// Creates the folders above path but not the last component. For /a/b/registry it makes /a and
// then /a/b.
bool makeParents(const std::string& path)
{
    // Starts at 1 so that a leading slash does not yield an empty folder name.
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        std::string dir = path.substr(0, i);
        // EEXIST is the normal case of a folder that is already there.
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// write may take only part of the data, so the rest is offered again. On failure errno is left for
// the caller.
bool writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Temporary files of writers that died before their rename. Only a writer
// holding the exclusive lock writes one, so under that lock every one found
// is stale.
void removeStaleTemporaries(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    // For /x/registry the folder is /x and the prefix is registry.tmp., the same naming that
    // update uses; the two must be changed together.
    std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
    DIR* d = ::opendir(dir.c_str());
    // Cleaning up is optional: if the folder cannot be listed, the update goes on without it.
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) ::unlink((dir + "/" + e->d_name).c_str());
    }
    ::closedir(d);
}

// The caller must hold the lock. A file that does not exist is an empty registry and succeeds,
// while a file of zero bytes fails in parse for lack of a header.
HRESULT loadLocked(const std::string& path, RegistryTree& out, std::string* why)
{
    std::string text;
    int rc = readFile(path, text);
    if (rc == -1) {
        out = RegistryTree();
        return S_OK;
    }
    if (rc != 0) {
        setWhy(why, "cannot read registry " + path + ": " + std::strerror(rc));
        return REGDB_E_READREGDB;
    }
    // Collected separately so that the path can be put in front of the parser's message.
    std::string detail;
    HRESULT hr = RegistryTree::parse(text, out, &detail);
    if (FAILED(hr)) setWhy(why, path + ": " + detail);
    return hr;
}

}  // namespace

// Readers share the lock and can run side by side, but wait for a writer. The lock file is created
// if needed, the folder is not.
HRESULT Registry::read(RegistryTree& out, std::string* why) const
{
    FileLock lock(path_, LOCK_SH, true);
    if (!lock.held()) {
        // No lock file and no folder for it: there is no registry yet.
        struct stat st;
        if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) {
            out = RegistryTree();
            return S_OK;
        }
        setWhy(why, "cannot lock registry " + path_ + ": " + std::strerror(errno));
        return REGDB_E_READREGDB;
    }
    return loadLocked(path_, out, why);
}

// The change runs while the exclusive lock is held, so it sees the latest content and no other
// update can slip in between load and rename. It must not call read or update on the same path:
// each opens its own lock descriptor and would wait forever for this one.
HRESULT Registry::update(const std::function<HRESULT(RegistryTree&)>& change, std::string* why)
{
    // Has to come first, since the lock file lives in that folder.
    if (!makeParents(path_)) {
        setWhy(why, "cannot make the folder of registry " + path_ + ": " + std::strerror(errno));
        return REGDB_E_WRITEREGDB;
    }
    FileLock lock(path_, LOCK_EX, true);
    if (!lock.held()) {
        setWhy(why, "cannot lock registry " + path_ + ": " + std::strerror(errno));
        return REGDB_E_WRITEREGDB;
    }
    removeStaleTemporaries(path_);
    RegistryTree tree;
    HRESULT hr = loadLocked(path_, tree, why);
    if (FAILED(hr)) return hr;
    hr = change(tree);
    // A failure from change is returned as it is, and nothing is written.
    if (FAILED(hr)) return hr;

    // In the same folder as the registry, so that the rename stays within one file system and
    // replaces the file in one step.
    std::string temp = path_ + ".tmp." + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        setWhy(why, "cannot write registry " + temp + ": " + std::strerror(errno));
        return REGDB_E_WRITEREGDB;
    }
    std::string text = tree.serialize();
    // The data must reach the disk before the rename; otherwise a crash could leave the registry's
    // name on an incomplete file.
    bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    // Kept from a failed write or fsync before close can overwrite it.
    int err = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(temp.c_str(), path_.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    // The previous registry file is still in place here; only the temporary is removed.
    if (!ok) {
        ::unlink(temp.c_str());
        setWhy(why, "cannot write registry " + path_ + ": " + std::strerror(err));
        return REGDB_E_WRITEREGDB;
    }
    // Make the rename itself durable.
    std::size_t slash = path_.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
    // By now the new content is in place, so a failure to open or sync the folder is not reported
    // as an error.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    // Passes on the success code of change, so a callback can return S_FALSE to its caller; the
    // file is rewritten in that case too.
    return hr;
}

}  // namespace automation
