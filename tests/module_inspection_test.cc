// The built module, inspected with binutils: no thread-local storage, no
// static constructors beyond the runtime's, no writable data from our own
// code, export and getters free of VEX (AVX) instructions, and a store
// fence in every family that writes with non-temporal stores.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool instrumented = true;  // sanitizer runtimes add their own constructors and data
#else
constexpr bool instrumented = false;
#endif

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::vector<std::string> words_of(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string w; in >> w;) v.push_back(w);
  return v;
}

std::vector<std::string> object_files() {
  std::vector<std::string> v;
  std::istringstream in(TAVRIX_OBJECT_FILES);
  for (std::string f; std::getline(in, f, '|');)
    if (!f.empty()) v.push_back(f);
  return v;
}

struct section {
  std::string name;
  unsigned long size;
  std::string flags;
};

// Sections of an ELF file from readelf -SW:
//   [Nr] Name Type Address Off Size ES Flg Lk Inf Al   (Flg may be empty)
std::vector<section> sections_of(const std::string& file) {
  std::vector<section> v;
  for (const std::string& l : lines_of(run("readelf -SW '" + file + "'"))) {
    const auto close = l.find(']');
    if (l.find('[') == std::string::npos || close == std::string::npos) continue;
    const std::vector<std::string> w = words_of(l.substr(close + 1));
    if (w.size() < 9 || w.size() > 10 || w[0] == "Name") continue;
    v.push_back({w[0], std::stoul(w[4], nullptr, 16), w.size() == 10 ? w[6] : ""});
  }
  return v;
}

// Functions of an ELF file from objdump -d: address -> name and
// instructions, each as (mnemonic, operands).
struct instruction {
  std::string mnemonic, operands;
};
struct function {
  std::string name;
  std::vector<instruction> insns;
};

std::map<unsigned long, function> functions_of(const std::string& file) {
  std::map<unsigned long, function> fns;
  function* cur = nullptr;
  for (const std::string& l : lines_of(run("objdump -d -C --no-show-raw-insn '" + file + "'"))) {
    const auto lt = l.find(" <");
    if (lt != std::string::npos && l.ends_with(">:") && l.find_first_not_of("0123456789abcdef") == lt) {
      cur = &fns[std::stoul(l.substr(0, lt), nullptr, 16)];
      cur->name = l.substr(lt + 2, l.size() - lt - 4);
      continue;
    }
    const auto tab = l.find(":\t");
    if (!cur || tab == std::string::npos) continue;
    const std::string body = l.substr(tab + 2);
    const auto sp = body.find_first_of(" \t");
    cur->insns.push_back({body.substr(0, sp), sp == std::string::npos ? "" : body.substr(sp + 1)});
  }
  return fns;
}

bool is_vex(const instruction& i) {
  const bool v_mnemonic = i.mnemonic.starts_with("v") && i.mnemonic != "verr" && i.mnemonic != "verw";
  return v_mnemonic || i.operands.find("%ymm") != std::string::npos ||
         i.operands.find("%zmm") != std::string::npos;
}

// Target of a direct call or jump ("call 1a2b <name>"), or 0.
unsigned long direct_target(const instruction& i) {
  if (i.mnemonic != "call" && !i.mnemonic.starts_with("j")) return 0;
  const std::vector<std::string> w = words_of(i.operands);
  if (w.size() < 2 || !w[1].starts_with("<") || w[0].find_first_not_of("0123456789abcdef") != std::string::npos)
    return 0;
  return std::stoul(w[0], nullptr, 16);
}

std::string text_of(const instruction& i) { return i.mnemonic + " " + i.operands; }

TEST(ModuleInspection, NoThreadLocalStorage) {
  const std::string ph = run("readelf -lW '" TAVRIX_MODULE_PATH "'");
  EXPECT_EQ(ph.find("TLS"), std::string::npos) << ph;
  for (const section& s : sections_of(TAVRIX_MODULE_PATH))
    EXPECT_TRUE(s.name != ".tbss" && s.name != ".tdata") << s.name;
}

// The only load-time code is the runtime's: .init_array holds one entry,
// frame_dummy, and nothing of ours is a static initialiser.
TEST(ModuleInspection, NoStaticConstructorsBeyondTheRuntime) {
  if (instrumented) GTEST_SKIP() << "sanitizer runtime constructors";
  unsigned long init_array = 0;
  for (const section& s : sections_of(TAVRIX_MODULE_PATH)) {
    if (s.name == ".init_array") init_array = s.size;
    EXPECT_NE(s.name, ".ctors");
  }
  EXPECT_LE(init_array, 8u) << "more than frame_dummy in .init_array";
  const std::string syms = run("nm -C '" TAVRIX_MODULE_PATH "'");
  EXPECT_EQ(syms.find("_GLOBAL__sub_I"), std::string::npos);
  EXPECT_EQ(syms.find("__static_initialization"), std::string::npos);
  for (const std::string& obj : object_files())
    for (const section& s : sections_of(obj))
      EXPECT_TRUE(s.size == 0 || (s.name.rfind(".init_array", 0) != 0 && s.name != ".ctors"))
          << obj << ": " << s.name;
}

// No object of ours has writable data (.data, .bss, non-relro
// .data.rel...), so nothing can keep state between calls. The module's own
// sections are the runtime's few bytes.
TEST(ModuleInspection, NoWritableDataFromOurCode) {
  std::ostringstream report;
  for (const section& s : sections_of(TAVRIX_MODULE_PATH))
    if (s.flags.find('W') != std::string::npos) report << s.name << " " << s.size << "; ";
  std::printf("module writable sections: %s\n", report.str().c_str());
  if (instrumented) GTEST_SKIP() << "sanitizer instrumentation adds data";
  const std::vector<std::string> objs = object_files();
  ASSERT_FALSE(objs.empty());
  for (const std::string& obj : objs)
    for (const section& s : sections_of(obj)) {
      const bool writable = s.flags.find('W') != std::string::npos && s.flags.find('A') != std::string::npos;
      // Read-only after relocation, or the runtime's reference to the C++
      // personality routine for unwinding.
      const bool runtime = s.name.starts_with(".data.rel.ro") ||
                           s.name.find(".DW.ref.__gxx_personality_v0") != std::string::npos;
      EXPECT_TRUE(!writable || runtime || s.size == 0 || s.name.starts_with(".init_array"))
          << obj << ": writable section " << s.name << " of " << s.size << " bytes";
    }
}

// Everything the export and the getters execute, followed through direct
// calls and jumps, is baseline x86-64: no VEX-encoded instruction.
TEST(ModuleInspection, ExportAndGettersHaveNoAvxInstructions) {
  const auto fns = functions_of(TAVRIX_MODULE_PATH);
  std::vector<unsigned long> todo;
  for (const auto& [addr, f] : fns)
    if (f.name == "tavrix_img_filter_get_function_address" ||
        (f.name.starts_with("tavrix::get_") && f.name.find("_func(") != std::string::npos))
      todo.push_back(addr);
  ASSERT_EQ(todo.size(), 6u) << "export and five getters";
  std::set<unsigned long> seen;
  while (!todo.empty()) {
    const unsigned long a = todo.back();
    todo.pop_back();
    if (!seen.insert(a).second) continue;
    const auto it = fns.find(a);
    if (it == fns.end()) continue;
    for (const instruction& insn : it->second.insns) {
      EXPECT_FALSE(is_vex(insn)) << it->second.name << ": " << text_of(insn);
      const unsigned long t = direct_target(insn);
      if (fns.count(t) && !fns.at(t).name.ends_with("@plt")) todo.push_back(t);
    }
  }
  std::printf("baseline functions checked: %zu\n", seen.size());
}

// The module's maths are its own: it calls no maths library (whose results
// could differ between C libraries) and contains no x87 instruction (whose
// results would depend on the host's x87 control word).
TEST(ModuleInspection, NoMathsLibraryAndNoX87) {
  const std::set<std::string> maths = {"cos", "sin", "sincos", "exp", "expf", "exp2f", "cosf",
                                        "sinf", "pow", "powf", "log", "logf", "fma", "fmaf"};
  for (const std::string& w : words_of(run("nm -D --undefined-only '" TAVRIX_MODULE_PATH "'")))
    EXPECT_EQ(maths.count(w.substr(0, w.find('@'))), 0u) << "the module imports " << w;
  size_t insns = 0;
  for (const auto& [addr, f] : functions_of(TAVRIX_MODULE_PATH))
    for (const instruction& insn : f.insns) {
      ++insns;
      EXPECT_FALSE(insn.mnemonic.starts_with("f")) << f.name << ": " << text_of(insn);
    }
  EXPECT_GT(insns, 1000u);
}

// Non-temporal stores are weakly ordered: a family whose code streams must
// also fence before its filter returns. Per family folder: the functions
// that stream and those that fence.
TEST(ModuleInspection, StreamingFamiliesFence) {
  std::map<std::string, std::set<std::string>> streams, fences;
  for (const std::string& obj : object_files()) {
    const auto at = obj.find("/src/");
    if (at == std::string::npos) continue;
    const std::string fam = obj.substr(at + 5, obj.find('/', at + 5) - at - 5);
    for (const auto& [addr, f] : functions_of(obj))
      for (const instruction& insn : f.insns) {
        if (insn.mnemonic.starts_with("movnt") || insn.mnemonic.starts_with("vmovnt"))
          streams[fam].insert(f.name);
        if (insn.mnemonic == "sfence") fences[fam].insert(f.name);
      }
  }
  for (const auto& [fam, fs] : streams) {
    std::printf("%s: %zu functions stream, %zu fence:", fam.c_str(), fs.size(), fences[fam].size());
    for (const std::string& f : fences[fam]) std::printf(" [%s]", f.c_str());
    std::printf("\n");
    EXPECT_FALSE(fences[fam].empty()) << fam << " streams but never fences";
  }
}

}  // namespace
