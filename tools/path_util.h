// Path helpers shared by the commands. They work on text only and never
// touch a file system, so they serve both volume paths and local paths.
#ifndef MOXFS_TOOLS_PATH_UTIL_H
#define MOXFS_TOOLS_PATH_UTIL_H

#include <cstddef>
#include <string>

namespace moxfs {
namespace cli {

// dir + "/" + name, without doubling a slash that dir already ends with.
std::string join_path(const std::string& dir, const std::string& name);

// The last component of `path`, trailing slashes ignored ("/a/b/" -> "b",
// "/" -> "/", "" -> "").
std::string base_name(const std::string& path);

// `path` with its last component replaced by `name` ("/a/b" -> "/a/name",
// "b" -> "name", "/b" -> "/name").
std::string sibling_path(const std::string& path, const std::string& name);

// The longest name (one component) Linux and GlusterFS accept.
constexpr std::size_t name_max = 255;

// A hidden name beside `path` for a file being written before it is renamed
// into place: ".<base>.moxfs-<16 random hex digits>", with <base> cut short
// (at a UTF-8 character boundary) when the whole would pass name_max bytes.
// Unlikely to collide with anything, including a second writer of the same
// target.
std::string temp_sibling(const std::string& path);

// True when `name` (one component) has the form temp_sibling gives:
// a dot, at least one byte, ".moxfs-" and 16 lowercase hex digits.
bool is_temp_name(const std::string& name);

// True when `path` ends with a slash (the user insisted on a directory).
bool ends_with_slash(const std::string& path);

}  // namespace cli
}  // namespace moxfs

#endif
