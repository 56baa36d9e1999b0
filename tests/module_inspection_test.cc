// SPDX-License-Identifier: MIT
// The built module, inspected with binutils: no thread-local storage, no
// static constructors beyond the runtime's, no writable data from our own
// code, export and getters free of VEX (AVX) instructions, and a store
// fence after every kernel that writes with non-temporal stores.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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
  ASSERT_EQ(todo.size(), 7u) << "export and six getters";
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

// ---- who reaches a streaming kernel ----

// A hexadecimal number as objdump, readelf and nm print it (maybe "0x",
// maybe a sign); 0 for anything else.
long hex_of(const std::string& t) {
  char* end = nullptr;
  const long v = std::strtol(t.c_str(), &end, 16);
  return end && end != t.c_str() ? v : 0;
}

// Pointer slots of the module's tables: slot address -> the address it
// holds (R_X86_64_RELATIVE relocations).
std::map<unsigned long, unsigned long> pointer_slots(const std::string& file) {
  std::map<unsigned long, unsigned long> slots;
  for (const std::string& l : lines_of(run("readelf -rW '" + file + "'"))) {
    const std::vector<std::string> w = words_of(l);
    if (w.size() == 4 && w[2] == "R_X86_64_RELATIVE")
      slots[(unsigned long)hex_of(w[0])] = (unsigned long)hex_of(w[3]);
  }
  return slots;
}

// Data objects of the module: start -> end.
std::map<unsigned long, unsigned long> data_objects(const std::string& file) {
  std::map<unsigned long, unsigned long> objs;
  for (const std::string& l : lines_of(run("nm -S --defined-only '" + file + "'"))) {
    const std::vector<std::string> w = words_of(l);
    if (w.size() >= 4 && (w[2] == "d" || w[2] == "D" || w[2] == "r" || w[2] == "R")) {
      const unsigned long at = (unsigned long)hex_of(w[0]);
      objs[at] = at + (unsigned long)hex_of(w[1]);
    }
  }
  return objs;
}

// The address a RIP-relative operand names ("... # 31d80 <sym>"), or 0.
unsigned long rip_target(const instruction& i) {
  const auto hash = i.operands.find("# ");
  if (i.operands.find("(%rip)") == std::string::npos || hash == std::string::npos) return 0;
  const std::vector<std::string> w = words_of(i.operands.substr(hash + 2));
  return w.empty() ? 0 : (unsigned long)hex_of(w[0]);
}

// The register a lea writes ("0x41ba(%rip),%rax" -> "%rax").
std::string lea_register(const instruction& i) {
  const auto comma = i.operands.find("),");
  if (comma == std::string::npos) return "";
  return words_of(i.operands.substr(comma + 2)).front();
}

// Which functions refer to which: direct calls and jumps, addresses taken,
// and the pointer slots of tables read. A table whose address is loaded
// into a register counts by the slot read from it at a constant offset
// ("0x28(%rax)"), or as a whole when it is indexed ("(%rax,%rdx,8)");
// one handed to a call or jump before any use counts as read by the callee.
std::map<unsigned long, std::set<unsigned long>> referrers_of(
    const std::map<unsigned long, function>& fns, const std::string& file) {
  const auto slots = pointer_slots(file);
  const auto objects = data_objects(file);
  std::map<unsigned long, std::set<unsigned long>> refs;  // target -> referring functions
  const auto refer_slots = [&](unsigned long from, unsigned long lo, unsigned long hi) {
    for (auto it = slots.lower_bound(lo); it != slots.end() && it->first < hi; ++it)
      refs[it->second].insert(from);
  };
  for (const auto& [addr, f] : fns)
    for (size_t k = 0; k < f.insns.size(); ++k) {
      const instruction& insn = f.insns[k];
      if (const unsigned long t = direct_target(insn)) refs[t].insert(addr);
      const unsigned long t = rip_target(insn);
      if (t == 0) continue;
      if (fns.count(t)) refs[t].insert(addr);
      if (slots.count(t)) refs[slots.at(t)].insert(addr);
      auto obj = objects.upper_bound(t);
      if (insn.mnemonic != "lea" || obj == objects.begin() || (--obj)->second <= t) continue;
      const std::string reg = lea_register(insn);
      for (size_t j = k + 1; j < f.insns.size() && !reg.empty(); ++j) {
        // Handed on before any use (an entry point passing its family's
        // table to the filter): the callee reads the table.
        if (const unsigned long callee = direct_target(f.insns[j]); callee != 0) {
          refer_slots(callee, t, obj->second);
          break;
        }
        const std::string& ops = f.insns[j].operands;
        const auto use = ops.find("(" + reg);
        if (use == std::string::npos) continue;
        if (ops[use + 1 + reg.size()] == ')') {  // constant offset: one slot
          const std::string off = ops.substr(0, use).substr(ops.substr(0, use).find_last_of(" ,") + 1);
          const unsigned long slot = t + (unsigned long)hex_of(off);
          if (slots.count(slot)) refs[slots.at(slot)].insert(addr);
        } else {
          refer_slots(addr, t, obj->second);  // indexed: any slot from there on
        }
        break;
      }
    }
  return refs;
}

bool has_fence(const function& f) {
  for (const instruction& insn : f.insns)
    if (insn.mnemonic == "sfence") return true;
  return false;
}

// A function's non-temporal stores are fenced before the filter returns
// when it fences itself, or when everything that reaches it (calls it,
// takes its address, reads it from a table) does so in turn.
bool fenced(unsigned long fn, const std::map<unsigned long, function>& fns,
            const std::map<unsigned long, std::set<unsigned long>>& refs,
            std::set<unsigned long>& seen, std::string& path) {
  if (has_fence(fns.at(fn))) {
    path += " <- [" + fns.at(fn).name.substr(0, fns.at(fn).name.find('(')) + "]";
    return true;
  }
  if (!seen.insert(fn).second) return true;  // a cycle adds nothing
  const auto it = refs.find(fn);
  if (it == refs.end() || it->second.empty()) {
    path += " <- " + fns.at(fn).name.substr(0, fns.at(fn).name.find('(')) + " (reached from nothing that fences)";
    return false;
  }
  for (unsigned long r : it->second)
    if (fns.count(r) && !fenced(r, fns, refs, seen, path)) return false;
  return true;
}

// Non-temporal stores are weakly ordered: every filter that can stream
// must fence before it returns. Each streaming kernel on its own: every
// path that reaches it, through calls, addresses and kernel tables, must
// pass a function that fences (a fence elsewhere in the same family, for
// another kernel, does not count).
TEST(ModuleInspection, EveryStreamingKernelIsFenced) {
  const auto fns = functions_of(TAVRIX_MODULE_PATH);
  const auto refs = referrers_of(fns, TAVRIX_MODULE_PATH);
  int streaming = 0;
  for (const auto& [addr, f] : fns) {
    bool streams = false;
    for (const instruction& insn : f.insns)
      streams = streams || insn.mnemonic.starts_with("movnt") || insn.mnemonic.starts_with("vmovnt");
    if (!streams) continue;
    ++streaming;
    std::set<unsigned long> seen;
    std::string path;
    EXPECT_TRUE(fenced(addr, fns, refs, seen, path)) << f.name << path;
    if (streaming <= 3 || path.find("(reached") != std::string::npos)
      std::printf("%.80s...%s\n", f.name.c_str(), path.substr(0, 300).c_str());
  }
  std::printf("streaming functions: %d\n", streaming);
  EXPECT_GT(streaming, 0);
}

}  // namespace
