// The executable inspection: counts the cryptographic module's entry points
// in the program's static symbol table.
#include <gelf.h>

#include <fmt/format.h>

#include "agent/common/ensurefips/ensurefips.h"

namespace telvar::ensurefips {
namespace {

// OpenSSL 3 is linked dynamically, so none of its code or symbols live in our
// executable. What an unstripped executable does carry is one undefined
// entry in .symtab for every module function it calls, and the linker names
// those with the library's symbol version, e.g. "EVP_DigestSign@OPENSSL_3.0.0".
// Every export of libcrypto 3 and libssl 3 is versioned OPENSSL_3.x, so this
// marker counts the module entry points we call and nothing else.
constexpr std::string_view kModuleSymbolMarker = "@OPENSSL_3";

std::string elfError() {
  const char* m = elf_errmsg(-1);
  return m != nullptr ? m : "unknown libelf error";
}

}  // namespace

base::Result<int> countBoringCryptoSymbols(Elf* elf) {
  Elf_Scn* scn = nullptr;
  GElf_Shdr shdr{};
  bool found = false;
  while ((scn = elf_nextscn(elf, scn)) != nullptr) {
    if (gelf_getshdr(scn, &shdr) == nullptr) return base::Failf("could not read symbol table: {}", elfError());
    if (shdr.sh_type == SHT_SYMTAB) {
      found = true;
      break;
    }
  }
  if (!found) return base::Fail("could not read symbol table: no symbol section");
  if (shdr.sh_entsize == 0) return base::Fail("could not read symbol table: invalid symbol entry size");

  Elf_Data* data = elf_getdata(scn, nullptr);
  if (data == nullptr) return base::Failf("could not read symbol table: {}", elfError());
  size_t symbols = shdr.sh_size / shdr.sh_entsize;
  int count = 0;
  // Entry 0 is the reserved null symbol.
  for (size_t i = 1; i < symbols; i++) {
    GElf_Sym sym;
    if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
      return base::Failf("could not read symbol table: {}", elfError());
    }
    const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name);
    if (name != nullptr && std::string_view(name).find(kModuleSymbolMarker) != std::string_view::npos) count++;
  }
  return count;
}

base::Result<void> CheckCompliance(const std::string& path, int fd, const LogFunc& log) {
  if (elf_version(EV_CURRENT) == EV_NONE) {
    return base::Failf("could not parse {:?} as ELF executable: {}", path, elfError());
  }
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  if (elf == nullptr) return base::Failf("could not parse {:?} as ELF executable: {}", path, elfError());
  GElf_Ehdr ehdr;
  if (elf_kind(elf) != ELF_K_ELF || gelf_getehdr(elf, &ehdr) == nullptr) {
    std::string why = elf_kind(elf) != ELF_K_ELF ? "bad magic number" : elfError();
    elf_end(elf);
    return base::Failf("could not parse {:?} as ELF executable: {}", path, why);
  }

  auto count = countBoringCryptoSymbols(elf);
  elf_end(elf);
  if (!count) {
    log(std::source_location::current(),
        fmt::format("could not count BoringCrypto symbols in {:?}: {}. Likely the binary has been stripped of symbols.",
                    path, count.error()));
  } else if (*count > 0) {
    log(std::source_location::current(), fmt::format("found {} BoringCrypto symbols", *count));
  } else {
    log(std::source_location::current(),
        "too few BoringCrypto symbols found. Likely the binary has been stripped of symbols.");
  }
  return {};
}

}  // namespace telvar::ensurefips
