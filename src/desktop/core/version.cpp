#include "desktop/core/version.h"

#include <cstdint>
#include <cstring>

#include "base/strings.h"

namespace velmo::desktop {

namespace {

struct VersionNote {
  std::uint32_t namesz, descsz, type;
  char name[8];
  char desc[kVersionNoteSize];
};

constexpr VersionNote MakeVersionNote() {
  VersionNote n{6, kVersionNoteSize, kVersionNoteType, {'V', 'e', 'l', 'm', 'o'}, {}};
  for (std::size_t i = 0; kVersion[i] != '\0' && i + 1 < kVersionNoteSize; ++i) n.desc[i] = kVersion[i];
  return n;
}

}  // namespace

#ifdef __ELF__
// The assembler makes a ".note" section a note; the linker gathers it into
// the program's notes. Kept although nothing refers to it.
[[gnu::used, gnu::section(".note.velmo.version")]] alignas(4) const VersionNote kVersionNote = MakeVersionNote();
#endif

namespace {

// Little-endian reads that say false past the end.
struct Bytes {
  std::string_view s;
  bool U16(std::uint64_t at, std::uint32_t& v) const {
    if (at > s.size() || s.size() - at < 2) return false;
    v = static_cast<std::uint8_t>(s[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 1])) << 8;
    return true;
  }
  bool U32(std::uint64_t at, std::uint32_t& v) const {
    std::uint32_t lo = 0, hi = 0;
    if (!U16(at, lo) || !U16(at + 2, hi)) return false;
    v = lo | hi << 16;
    return true;
  }
  bool U64(std::uint64_t at, std::uint64_t& v) const {
    std::uint32_t lo = 0, hi = 0;
    if (!U32(at, lo) || !U32(at + 4, hi)) return false;
    v = lo | static_cast<std::uint64_t>(hi) << 32;
    return true;
  }
};

Error Short() { return Error(Errc::Invalid, "the program file is cut short"); }

Result<std::string> ElfVersion(const Bytes& b) {
  if (b.s.size() < 64 || b.s[4] != 2 || b.s[5] != 1) return Fail(Errc::Invalid, "not a 64-bit little-endian program");
  std::uint64_t shoff = 0;
  std::uint32_t shentsize = 0, shnum = 0;
  if (!b.U64(0x28, shoff) || !b.U16(0x3A, shentsize) || !b.U16(0x3C, shnum) || shentsize < 64) return Fail(Short());
  for (std::uint32_t i = 0; i < shnum; ++i) {
    const std::uint64_t sh = shoff + static_cast<std::uint64_t>(i) * shentsize;
    std::uint32_t type = 0;
    std::uint64_t off = 0, size = 0;
    if (!b.U32(sh + 4, type) || !b.U64(sh + 24, off) || !b.U64(sh + 32, size)) return Fail(Short());
    if (type != 7) continue;  // SHT_NOTE
    if (off > b.s.size() || b.s.size() - off < size) return Fail(Short());
    for (std::uint64_t at = off; at + 12 <= off + size;) {
      std::uint32_t namesz = 0, descsz = 0, ntype = 0;
      (void)b.U32(at, namesz), (void)b.U32(at + 4, descsz), (void)b.U32(at + 8, ntype);
      const std::uint64_t name = at + 12, desc = name + ((namesz + 3ull) & ~3ull);
      const std::uint64_t next = desc + ((descsz + 3ull) & ~3ull);
      if (next > off + size) break;
      if (namesz == 6 && b.s.compare(name, 6, std::string_view("Velmo\0", 6)) == 0 && ntype == kVersionNoteType) {
        std::string_view text = b.s.substr(desc, descsz);
        return std::string(text.substr(0, text.find('\0')));
      }
      at = next;
    }
  }
  return Fail(Errc::NotFound, "the program carries no version");
}

Result<std::string> PeVersion(const Bytes& b) {
  std::uint32_t pe = 0, sig = 0, sections = 0, optSize = 0, magic = 0;
  if (!b.U32(0x3C, pe) || !b.U32(pe, sig) || sig != 0x00004550) return Fail(Errc::Invalid, "not a program file");
  if (!b.U16(pe + 6, sections) || !b.U16(pe + 20, optSize) || !b.U16(pe + 24, magic)) return Fail(Short());
  const std::uint64_t opt = pe + 24ull;
  const std::uint64_t dirs = opt + (magic == 0x20b ? 112 : 96), countAt = opt + (magic == 0x20b ? 108 : 92);
  std::uint32_t count = 0, rsrcRva = 0;
  if (!b.U32(countAt, count)) return Fail(Short());
  if (count < 3 || !b.U32(dirs + 16, rsrcRva) || rsrcRva == 0) return Fail(Errc::NotFound, "the program carries no version");
  // An address in the image to its place in the file.
  auto place = [&](std::uint32_t rva, std::uint64_t& at) {
    for (std::uint32_t i = 0; i < sections; ++i) {
      const std::uint64_t sh = opt + optSize + 40ull * i;
      std::uint32_t vsize = 0, va = 0, rawSize = 0, raw = 0;
      if (!b.U32(sh + 8, vsize) || !b.U32(sh + 12, va) || !b.U32(sh + 16, rawSize) || !b.U32(sh + 20, raw)) return false;
      if (rva >= va && rva - va < std::max(vsize, rawSize)) {
        at = raw + static_cast<std::uint64_t>(rva - va);
        return true;
      }
    }
    return false;
  };
  std::uint64_t root = 0;
  if (!place(rsrcRva, root)) return Fail(Short());
  // The entry of id in the resource folder at dir (any id when id is 0).
  auto entry = [&](std::uint64_t dir, std::uint32_t id, std::uint32_t& to) {
    std::uint32_t named = 0, ids = 0;
    if (!b.U16(dir + 12, named) || !b.U16(dir + 14, ids)) return false;
    for (std::uint32_t i = named; i < named + ids; ++i) {
      std::uint32_t name = 0;
      if (!b.U32(dir + 16 + 8ull * i, name) || !b.U32(dir + 20 + 8ull * i, to)) return false;
      if (id == 0 || name == id) return true;
    }
    return false;
  };
  std::uint32_t types = 0, names = 0, langs = 0;
  constexpr std::uint32_t kSub = 0x80000000u, kRtVersion = 16;
  if (!entry(root, kRtVersion, types) || !(types & kSub) || !entry(root + (types & ~kSub), 1, names) ||
      !(names & kSub) || !entry(root + (names & ~kSub), 0, langs) || (langs & kSub))
    return Fail(Errc::NotFound, "the program carries no version");
  std::uint32_t dataRva = 0, dataSize = 0;
  std::uint64_t data = 0;
  if (!b.U32(root + langs, dataRva) || !b.U32(root + langs + 4, dataSize) || !place(dataRva, data)) return Fail(Short());
  // VS_VERSIONINFO: three words, its key "VS_VERSION_INFO", padding, then
  // the fixed block, which starts with its signature.
  for (std::uint64_t at = data + 4; at + 16 <= data + std::min<std::uint64_t>(dataSize, 96); at += 4) {
    std::uint32_t s = 0, ms = 0, ls = 0;
    if (!b.U32(at, s)) return Fail(Short());
    if (s != 0xFEEF04BDu) continue;
    if (!b.U32(at + 8, ms) || !b.U32(at + 12, ls)) return Fail(Short());
    return Cat(ms >> 16, ".", ms & 0xFFFF, ".", ls >> 16, ".", ls & 0xFFFF);
  }
  return Fail(Errc::NotFound, "the program carries no version");
}

}  // namespace

Result<std::string> CarriedVersion(std::string_view file) {
  if (file.starts_with("\x7f" "ELF")) return ElfVersion(Bytes{file});
  if (file.starts_with("MZ")) return PeVersion(Bytes{file});
  return Fail(Errc::Invalid, "not a program file");
}

}  // namespace velmo::desktop
