// The built module, inspected with binutils: no thread-local storage, no
// static constructors beyond the runtime's, no writable data from our own
// code, export and getters free of VEX (AVX) instructions, and a store
// fence in every family that writes with non-temporal stores.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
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

// Sections of an ELF file from readelf -SW.
std::vector<section> sections_of(const std::string& file) {
  std::vector<section> v;
  // [Nr] Name Type Address Off Size ES Flg Lk Inf Al
  static const std::regex row(
      R"(^\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([A-Za-z]*)\s+\d+)");
  for (const std::string& l : lines_of(run("readelf -SW '" + file + "'"))) {
    std::smatch m;
    if (std::regex_search(l, m, row)) v.push_back({m[1], std::stoul(m[2], nullptr, 16), m[3]});
  }
  return v;
}

// Functions of an ELF file from objdump -d: name -> instruction lines.
struct function {
  std::string name;
  std::vector<std::string> insns;
};

std::map<unsigned long, function> functions_of(const std::string& file) {
  std::map<unsigned long, function> fns;
  static const std::regex head(R"(^([0-9a-f]+) <(.+)>:$)");
  function* cur = nullptr;
  for (const std::string& l : lines_of(run("objdump -d -C --no-show-raw-insn '" + file + "'"))) {
    std::smatch m;
    if (std::regex_match(l, m, head)) {
      cur = &fns[std::stoul(m[1], nullptr, 16)];
      cur->name = m[2];
    } else if (cur && l.find(":\t") != std::string::npos) {
      cur->insns.push_back(l);
    }
  }
  return fns;
}

bool is_vex(const std::string& insn) {
  static const std::regex vex(R"(:\s+v[a-z0-9]+\s|%[yz]mm)");
  return std::regex_search(insn, vex);
}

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
      const bool relro = s.name.rfind(".data.rel.ro", 0) == 0;
      EXPECT_TRUE(!writable || relro || s.size == 0 || s.name.rfind(".init_array", 0) == 0)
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
        std::regex_match(f.name, std::regex(R"(tavrix::get_\w+_func\(.*)")))
      todo.push_back(addr);
  ASSERT_EQ(todo.size(), 6u) << "export and five getters";
  static const std::regex target(R"(\s(call|jmp|j[a-z]+)\s+([0-9a-f]+) <)");
  std::set<unsigned long> seen;
  while (!todo.empty()) {
    const unsigned long a = todo.back();
    todo.pop_back();
    if (!seen.insert(a).second) continue;
    const auto it = fns.find(a);
    if (it == fns.end()) continue;
    for (const std::string& insn : it->second.insns) {
      EXPECT_FALSE(is_vex(insn)) << it->second.name << ": " << insn;
      std::smatch m;
      if (std::regex_search(insn, m, target)) {
        const unsigned long t = std::stoul(m[2], nullptr, 16);
        if (fns.count(t) && !fns.at(t).name.ends_with("@plt")) todo.push_back(t);
      }
    }
  }
  std::printf("baseline functions checked: %zu\n", seen.size());
}

// Non-temporal stores are weakly ordered: a family whose code streams must
// also fence before its filter returns. Per family folder: the functions
// that stream and those that fence.
TEST(ModuleInspection, StreamingFamiliesFence) {
  std::map<std::string, std::set<std::string>> streams, fences;
  static const std::regex nt(R"(:\s+v?movnt[a-z0-9]*\s)"), sf(R"(:\s+sfence)");
  for (const std::string& obj : object_files()) {
    const auto at = obj.find("/src/");
    if (at == std::string::npos) continue;
    const std::string fam = obj.substr(at + 5, obj.find('/', at + 5) - at - 5);
    for (const auto& [addr, f] : functions_of(obj))
      for (const std::string& insn : f.insns) {
        if (std::regex_search(insn, nt)) streams[fam].insert(f.name);
        if (std::regex_search(insn, sf)) fences[fam].insert(f.name);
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
