// moxfs_utils: line files and the distribution of a collection's collect
// files among the nodes of the cluster, all through the public API.
#include <fcntl.h>

#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cerrno>
#include <cstring>
#include <map>

#include "moxfs_api.h"
#include "moxfs_config.h"
#include "moxfs_debug.h"
#include "moxfs_status.h"
#include "moxfs_utils.h"

namespace moxfs {
namespace moxfs_utils {

namespace {

// Function name of every message of the collect-file distribution.
const char* const split_function = "moxfs_utils:split_collect_files";
const unsigned long read_chunk = 65536;       // readlines' buffer
const unsigned long write_chunk = 1048576;    // writelines' buffer
const int output_open_flags = O_RDWR | O_CREAT | O_TRUNC;
const unsigned int output_dir_mode = 0775;
const unsigned long output_file_mode = 0664;
// Suffix of a line file while it is being written (see split_collect_files).
const char* const partial_suffix = ".partial";

// A text that goes into a path as one component: not empty, no '/', no NUL
// (the path would end there: "a\0b" would name "a"), and neither "." nor
// "..".
bool is_path_part(const std::string& part) {
  return !part.empty() && part.find('/') == std::string::npos && part.find('\0') == std::string::npos &&
         part != "." && part != "..";
}

// errno of a failed call, EIO when the call left none.
std::error_code last_error() { return generic_error(errno != 0 ? errno : EIO); }

// Writes the first `len` bytes of `buf` at `offset`, again and again until
// all of them are written (a short write is legal); EIO when a write makes
// no progress.
std::error_code write_fully(moxfs_api& api, const moxfs_api::file_ptr& file, const moxfs_api::buff_ptr& buf,
                            unsigned long len, unsigned long offset) {
  char* base = static_cast<char*>(buf->get_base());
  while (len > 0) {
    errno = 0;
    long n = api.write(file, buf, len, static_cast<long>(offset), 0);
    if (n < 0) return last_error();
    if (n == 0 || static_cast<unsigned long>(n) > len) return generic_error(EIO);
    len -= static_cast<unsigned long>(n);
    offset += static_cast<unsigned long>(n);
    if (len > 0) std::memmove(base, base + n, len);
  }
  return success;
}

}  // namespace

std::error_code moxfs_utils::split_collect_files(moxfs_api& api, boost::shared_ptr<moxfs_iopx::moxfs_iopx> root,
                                                const std::string& name, moxfs_debug::moxfs_debug& logger) {
  return split_collect_files(api, root, name, logger, moxfs_config::moxfs_config::default_path);
}

std::error_code moxfs_utils::split_collect_files(moxfs_api& api, boost::shared_ptr<moxfs_iopx::moxfs_iopx> root,
                                                const std::string& name, moxfs_debug::moxfs_debug& logger,
                                                const std::string& config_path) {
  // The name and the uuids become path components: refuse anything that
  // would reach another directory before a single path is built.
  if (!is_path_part(name)) {
    logger.error(split_function, -1, "Invalid collection name '%s' , error = %d\n", name.c_str(), EINVAL);
    return generic_error(EINVAL);
  }
  moxfs_config::moxfs_config config(config_path);
  for (const moxfs_config::moxfs_node_config& node : *config.get_nodes()) {
    if (!is_path_part(node.get_uuid())) {
      logger.error(split_function, -1, "Invalid node uuid '%s' in %s , error = %d\n", node.get_uuid().c_str(),
                   config_path.c_str(), EINVAL);
      return generic_error(EINVAL);
    }
  }

  const std::string source = config.get_scanner_workdirpath() + "/" + name;
  const std::string output = config.get_container_workdirpath() + "/" + name;

  errno = 0;
  moxfs_api::file_ptr dir = api.opendir(root, source.c_str());
  if (!dir) {
    std::error_code ec = last_error();
    logger.error(split_function, -1, "Failed to open directory %s , error = %d\n", source.c_str(), ec.value());
    return ec;
  }

  std::vector<std::string> files;
  int read_errno = 0;
  for (;;) {
    errno = 0;
    dirent* entry = api.readdir(dir);
    read_errno = errno;
    if (read_errno != 0 || !entry) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    files.push_back(source + "/" + entry->d_name);
  }
  if (read_errno != 0) {
    logger.error(split_function, -1, "Failed while reading directory entries from %s , error = %d\n",
                 source.c_str(), read_errno);
    api.closedir(dir);
    return generic_error(read_errno);
  }

  // Lightest first; nodes of equal weight keep their file order.
  std::vector<moxfs_config::moxfs_node_config> nodes = *config.get_nodes();
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const moxfs_config::moxfs_node_config& a, const moxfs_config::moxfs_node_config& b) {
                     return a.get_weight() < b.get_weight();
                   });

  const uint64_t total = files.size();
  logger.error(split_function, 1, "Gathered total %d collect files\n", static_cast<int>(total));

  if (total > 0 && nodes.empty()) {
    logger.error(split_function, -1, "No node in %s to share %d collect files with , error = %d\n",
                 config_path.c_str(), static_cast<int>(total), EINVAL);
    api.closedir(dir);
    return generic_error(EINVAL);
  }

  std::map<std::string, std::vector<std::string>> assignment;  // uuid -> its paths
  uint64_t assigned = 0;
  for (const moxfs_config::moxfs_node_config& node : nodes) {
    uint64_t share = 0;
    if (node.get_weight() > 0) share = static_cast<uint64_t>(node.get_weight()) * total / 100;
    if (share + assigned > total) share = total - assigned;
    std::vector<std::string>& list = assignment[node.get_uuid()];
    list.insert(list.end(), files.begin() + assigned, files.begin() + assigned + share);
    assigned += share;
    if (assigned >= total) break;
  }
  if (assigned < total) {
    std::vector<std::string>& list = assignment[nodes.front().get_uuid()];
    list.insert(list.end(), files.begin() + assigned, files.end());
  }

  std::error_code code = api.mkdir(root, output.c_str(), output_dir_mode);
  if (code != ok && code != generic_error(EEXIST))
    logger.error(split_function, -1, "Failed to create directory %s\n", output.c_str());

  for (const moxfs_config::moxfs_node_config& node : nodes) {
    const std::vector<std::string>& list = assignment[node.get_uuid()];
    const std::string path = output + "/" + node.get_uuid() + "_" + name;
    if (list.empty()) {
      // A node reads whatever file bears its name as its whole share: a
      // share an earlier run left would hand it files it no longer owns
      // (or that are gone), so a node that gets nothing keeps no file.
      std::error_code gone = api.unlink(root, path.c_str());
      if (gone != ok && gone != generic_error(ENOENT)) {
        logger.error(split_function, -1, "Failed to remove the old share %s , error = %d\n", path.c_str(),
                     gone.value());
        api.closedir(dir);
        return gone;
      }
      continue;
    }
    code = api.unlink(root, path.c_str());
    logger.error(split_function, 1, "Assigning %d collect files to node %s\n", static_cast<int>(list.size()),
                 node.get_uuid().c_str());
    // The line file is written under a temporary name and renamed into
    // place only once it is whole and closed: a node reads whatever file
    // carries its name as its whole share, so a file cut short by a failed
    // write must never appear under that name. On failure the temporary
    // file is removed; line files of nodes handled before stay.
    const std::string partial = path + partial_suffix;
    errno = 0;
    // creat, not open: the same flags, but with permission bits; an open
    // with O_CREAT would create the file with mode 0.
    moxfs_api::file_ptr file = api.creat(root, partial.c_str(), output_open_flags, output_file_mode);
    if (!file) {
      code = last_error();
      logger.error(split_function, -1, "Failed to open file %s , error = %d\n", partial.c_str(), code.value());
      api.closedir(dir);
      return code;
    }
    code = writelines(api, file, list);
    if (code != ok) {
      logger.error(split_function, -1, "Failed to write entries to file %s , error = %d\n", path.c_str(),
                   code.value());
      api.close(file);
      api.unlink(root, partial.c_str());
      api.closedir(dir);
      return code;
    }
    // A close can be the first to report that written data did not reach
    // the volume.
    std::error_code closed = api.close(file);
    if (closed != ok) {
      logger.error(split_function, -1, "Failed to close file %s , error = %d\n", path.c_str(), closed.value());
      api.unlink(root, partial.c_str());
      api.closedir(dir);
      return closed;
    }
    code = api.rename(root, partial.c_str(), path.c_str());
    if (code != ok) {
      logger.error(split_function, -1, "Failed to rename file %s to %s , error = %d\n", partial.c_str(),
                   path.c_str(), code.value());
      api.unlink(root, partial.c_str());
      api.closedir(dir);
      return code;
    }
  }

  api.closedir(dir);
  return code;
}

std::error_code moxfs_utils::readlines(moxfs_api& api, boost::shared_ptr<moxfs_file::moxfs_file> file,
                                       std::vector<std::string>& lines) {
  moxfs_api::buff_ptr buf = api.alloc_io_buffer(read_chunk);
  if (!buf) return generic_error(ENOMEM);
  const char* base = static_cast<const char*>(buf->get_base());

  std::string carry;          // text after the last newline read so far
  bool after_newline = false;  // the bytes read so far end with a newline
  unsigned long offset = 0;
  std::vector<std::string> pieces;
  for (;;) {
    errno = 0;
    long n = api.read(file, buf, read_chunk, static_cast<long>(offset), 0);
    if (n < 0) return last_error();
    if (n == 0) break;
    std::string chunk(base, static_cast<size_t>(n));
    // A run of newlines is one separator, so the pieces are the texts
    // between runs; the first and the last may be empty.
    boost::split(pieces, chunk, boost::is_any_of("\n"), boost::token_compress_on);
    auto first = pieces.begin();
    // A run of newlines that straddles two reads is still one separator:
    // the empty piece before it is not a line.
    if (after_newline && first->empty() && pieces.size() > 1) ++first;
    else if (!carry.empty()) first->insert(0, carry);
    carry = pieces.back();
    for (auto it = first; it + 1 < pieces.end(); ++it) lines.push_back(*it);
    after_newline = chunk.back() == '\n';
    offset += static_cast<unsigned long>(n);
  }
  if (!carry.empty()) lines.push_back(carry);
  return success;
}

std::error_code moxfs_utils::writelines(moxfs_api& api, boost::shared_ptr<moxfs_file::moxfs_file> file,
                                        const std::vector<std::string>& lines) {
  moxfs_api::buff_ptr buf = api.alloc_io_buffer(write_chunk);
  if (!buf) return generic_error(ENOMEM);
  char* base = static_cast<char*>(buf->get_base());

  size_t i = 0;
  unsigned long offset = 0;
  while (i < lines.size()) {
    unsigned long used = 0;
    while (i < lines.size() && lines[i].size() + 1 <= write_chunk - used) {
      std::memcpy(base + used, lines[i].data(), lines[i].size());
      used += lines[i].size();
      base[used++] = '\n';
      ++i;
    }
    if (used == 0) {
      // Line i with its newline is longer than the buffer: write it in
      // buffer-sized pieces, the newline ending the last one.
      const std::string& line = lines[i];
      const unsigned long length = line.size() + 1;
      for (unsigned long done = 0; done < length;) {
        unsigned long piece = std::min(write_chunk, length - done);
        unsigned long text = std::min<unsigned long>(piece, line.size() - std::min<unsigned long>(done, line.size()));
        std::memcpy(base, line.data() + done, text);
        if (text < piece) base[text] = '\n';
        std::error_code ec = write_fully(api, file, buf, piece, offset);
        if (ec != ok) return ec;
        offset += piece;
        done += piece;
      }
      ++i;
      continue;
    }
    std::error_code ec = write_fully(api, file, buf, used, offset);
    if (ec != ok) return ec;
    offset += used;
  }
  return success;
}

}  // namespace moxfs_utils
}  // namespace moxfs
