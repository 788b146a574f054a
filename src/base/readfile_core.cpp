#include "base/readfile_core.h"

#include "base/strings.h"

namespace velmo {

Result<std::string> ReadOpenFile(std::string_view path, std::uint64_t size, const ReadOptions& opt,
                                 const ReadAtFn& readAt) {
  if (opt.size) *opt.size = size;
  if (opt.offset >= size) return std::string();
  std::uint64_t left = size - opt.offset;
  if (left > opt.limit) {
    if (opt.over == OverLimit::Refuse)
      return Fail(Errc::Invalid, Cat("read ", path, ": larger than the limit of ", opt.limit, " bytes"));
    left = opt.limit;
  }
  std::string out(static_cast<std::size_t>(left), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = readAt(out.data() + got, out.size() - got, opt.offset + got);
    if (!n) return Fail(n.error());
    if (*n == 0) break;  // cut short while we read: take what is there
    got += *n;
  }
  out.resize(got);
  return out;
}

}  // namespace velmo
