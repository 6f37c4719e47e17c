// sum: checksums of volume files, computed while the data streams through
// copy_engine, printed in the form the local checkers read back
// (`xxhsum -c`, `sha256sum -c`). df: the volume's space from statvfs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <xxhash.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "cli_report.h"
#include "commands.h"
#include "copy_engine.h"
#include "interrupt_guard.h"
#include "progress_meter.h"
#include "size_arg.h"

namespace moxfs {
namespace cli {

namespace {

std::string hex(const unsigned char* bytes, std::size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// One running checksum. Both kinds are fed the same data in order.
class checksum {
 public:
  explicit checksum(bool sha256) : sha(sha256) {}
  ~checksum() {
    if (xxh) XXH64_freeState(xxh);
  }
  checksum(const checksum&) = delete;
  checksum& operator=(const checksum&) = delete;

  bool start() {
    if (sha) {
      evp.reset(EVP_MD_CTX_new());
      return evp && EVP_DigestInit_ex(evp.get(), EVP_sha256(), nullptr) == 1;
    }
    xxh = XXH64_createState();
    return xxh && XXH64_reset(xxh, 0) == XXH_OK;
  }
  bool update(const char* data, std::size_t len) {
    if (sha) return EVP_DigestUpdate(evp.get(), data, len) == 1;
    return XXH64_update(xxh, data, len) == XXH_OK;
  }
  // The digest in lower-case hex, as the checkers print it; "" on failure.
  std::string finish() {
    if (sha) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      if (EVP_DigestFinal_ex(evp.get(), md, &len) != 1) return std::string();
      return hex(md, len);
    }
    XXH64_canonical_t canon;
    XXH64_canonicalFromHash(&canon, XXH64_digest(xxh));
    return hex(canon.digest, sizeof canon.digest);
  }

 private:
  struct evp_free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  bool sha;
  std::unique_ptr<EVP_MD_CTX, evp_free> evp;
  XXH64_state_t* xxh = nullptr;
};

// sha256sum's line for a name with a backslash or a newline: the line
// starts with a backslash and the two are escaped, so `sha256sum -c` reads
// the name back.
std::string checker_line(const std::string& digest, const std::string& name, bool escape) {
  if (!escape || name.find_first_of("\\\n\r") == std::string::npos) return digest + "  " + name + "\n";
  std::string shown;
  for (char c : name) {
    if (c == '\\') {
      shown += "\\\\";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else {
      shown += c;
    }
  }
  return "\\" + digest + "  " + shown + "\n";
}

}  // namespace

std::error_code run_sum(volume_session& vs, const command_args& a) {
  interrupt_guard guard;
  moxfs_api& api = vs.api();
  const std::string& path = a.first;
  const bool sha = a.algorithm == "sha256";
  if (std::error_code ec = vs.check_operand(path)) return report_failure("open", path, ec);
  errno = 0;
  file_ptr file = api.open(vs.root(), path.c_str(), O_RDONLY);
  if (!file) return report_failure("open", path, generic_error(errno != 0 ? errno : EIO));
  struct stat st;
  if (std::error_code ec = api.fstat(file, &st)) {
    api.close(file);
    return report_failure("fstat", path, ec);
  }
  if (S_ISDIR(st.st_mode)) {
    api.close(file);
    return report_failure("read", path, generic_error(EISDIR));
  }
  checksum sum(sha);
  if (!sum.start()) {
    api.close(file);
    return report_failure("checksum", path, generic_error(ENOMEM));
  }
  const bool show = progress_meter::stderr_is_terminal();
  progress_meter progress(show, static_cast<uint64_t>(st.st_size), "sum " + path);
  copy_engine engine(api, copy_settings{a.queue_depth, static_cast<unsigned long>(a.block_size)}, progress);
  uint64_t bytes = 0;
  copy_failure where;
  std::error_code ec = engine.download(
      file, path, 0, copy_engine::to_end, static_cast<uint64_t>(st.st_size),
      [&sum](const char* data, std::size_t len) {
        return sum.update(data, len) ? success : generic_error(ENOMEM);
      },
      "checksum", bytes, where);
  std::error_code cec = api.close(file);
  progress.finish();
  if (ec) {
    if (ec == copy_engine::interrupted_code() && interrupt_guard::interrupted()) {
      report_message("interrupted");
      return ec;
    }
    return report_failure(where.op, where.subject, ec);
  }
  if (cec) return report_failure("close", path, cec);
  const std::string digest = sum.finish();
  if (digest.empty()) return report_failure("checksum", path, generic_error(EIO));
  std::fputs(checker_line(digest, path, sha).c_str(), stdout);
  return success;
}

std::error_code run_df(volume_session& vs, const command_args& a) {
  struct statvfs st;
  if (std::error_code ec = vs.api().statvfs(vs.root(), "/", &st)) {
    return report_failure("statvfs", "volume " + vs.volume(), ec);
  }
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  const uint64_t size = static_cast<uint64_t>(st.f_blocks) * unit;
  const uint64_t used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * unit;
  const uint64_t avail = static_cast<uint64_t>(st.f_bavail) * unit;
  // As df: the share of the space a user can have that is in use, rounded up.
  const uint64_t whole = used + avail;
  std::string percent = "-";
  if (whole != 0) percent = std::to_string((used * 100 + whole - 1) / whole) + "%";
  auto shown = [&a](uint64_t bytes) {
    return a.df_human ? human_size(bytes) : std::to_string((bytes + 1023) / 1024);
  };
  std::printf("%-16s %10s %10s %10s %5s\n", "Volume", a.df_human ? "Size" : "1K-blocks", "Used", "Available", "Use%");
  std::printf("%-16s %10s %10s %10s %5s\n", vs.volume().c_str(), shown(size).c_str(), shown(used).c_str(),
              shown(avail).c_str(), percent.c_str());
  return success;
}

}  // namespace cli
}  // namespace moxfs
