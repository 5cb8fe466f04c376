// The executable inspection: counts the cryptographic module's entry points
// in the program's static symbol table.
#include <gelf.h>

#include <fmt/format.h>

#include "agent/common/ensurefips/ensurefips.h"

namespace telvar::ensurefips {
namespace {

// How the module shows in .symtab depends on how it is linked. The shipped
// executable carries OpenSSL 3 inside it: its functions are defined there,
// and OpenSSL 3 names every function of its own that is not public API with
// the prefix "ossl_". An executable that links the shared libraries instead
// carries one undefined entry per module function it calls, named with the
// library's symbol version ("EVP_DigestSign@OPENSSL_3.0.0"); every export of
// libcrypto 3 and libssl 3 is versioned OPENSSL_3.x.
constexpr std::string_view kLinkedInPrefix = "ossl_";
constexpr std::string_view kSharedMarker = "@OPENSSL_3";

bool isModuleSymbol(std::string_view name) {
  return name.starts_with(kLinkedInPrefix) || name.find(kSharedMarker) != std::string_view::npos;
}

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
    if (name != nullptr && isModuleSymbol(name)) count++;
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
