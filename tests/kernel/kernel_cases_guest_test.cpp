// The guest test kit's kernel case programs, booted as main boots the game and
// run under the interpreter, unpaced: scheduling (schedtest), waits of every
// kind (waittest), callbacks in every CB wait (cbtest), and the answers to bad
// arguments, status records, pool layouts and file rules (argtest). Each program prints
// its cases one after another; every case is compared with the order and the
// results a PSP gives.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/env.h"
#include "core/game_profile.h"
#include "core/nid_names.h"
#include "core/psp_executable.h"
#include "core/runtime.h"
#include "guest_run.h"
#include "io_test_support.h"
#include "kernel/boot/hle_boot.h"
#include "required_tools.h"

namespace tandril::test {
namespace {

// Both members are borrowed pointers, so the characters must outlive each vector of cases. String
// literals always do; text built at run time must stay in a container that is neither changed nor
// destroyed while the cases are in use.
struct Case {
  const char* name;
  // The complete output expected under the case header, with the newline of its last line
  // included. It is compared as one string, so a missing, additional or reordered line fails the
  // case.
  const char* lines;
};

// Runs a program to its end and answers its output by case: the lines after
// each "== <case>" line.
std::map<std::string, std::string> run_cases(const std::string& program_name, const char* starvation_interval,
                                             bool with_disc) {
  const fs::path program = fs::path(FARROW_GUEST_DIR) / (program_name + ".elf");
  // A missing program gives an empty map rather than a failure here. The tests turn that into a
  // failure with ASSERT_FALSE on empty(), so a new caller has to make the same check before
  // comparing cases.
  if (!fs::exists(program)) return {};
  // The last argument decides who wins: 0 keeps a value already set in the environment, while the
  // 1 on the next call replaces it, because the starvation interval is part of what each test
  // expects. These settings belong to the process and are not put back when the function returns.
  setenv("FARROW_NO_RENDER", "1", 0);
  setenv("FARROW_STARVATION_INTERVAL", starvation_interval, 1);
  // Switches left over from the shell or an earlier test could change the guest's results, so they
  // are cleared before the run. The list holds short names; env_name turns each into the variable
  // that is really unset.
  for (const char* name : {"STRICT_HLE", "LIST_STUBS", "TRACE_SYNC", "INSTANT_ASYNC_IO"}) {
    unsetenv(velmora::env_name(name).c_str());
  }
  // Owns the disc image and the folder from which the memory stick root is derived, so it has to
  // live until the guest has stopped. Its destructor deletes everything on return, when the output
  // is already held in strings.
  TempFolder folder;
  // Stays empty when no disc is asked for, and is passed to the run in that state.
  fs::path disc;
  if (with_disc) {
    // The image sits beside the src tree and not inside it, so genisoimage does not find its own
    // output among the files it packs.
    disc = folder.path / "disc.iso";
    make_game_disc(folder.path / "src", disc);
  }

  const velmora::testing_support::GuestRun outcome =
      velmora::testing_support::run_guest_program(program, disc, ms0_root_path(folder.path), 100000000);
  const std::string& err = outcome.err;
  // This expectation does not stop the function: a run that ended in some other way is still split
  // into cases, and the comparison then shows how far the program got. The captured output is
  // attached to the failure for the same reason.
  EXPECT_EQ(outcome.stop_message, "guest called sceKernelExitGame") << err;

  std::map<std::string, std::string> cases;
  // Points at the text of the case being collected. Adding keys to a std::map does not move its
  // existing values, so the pointer stays valid until the next header replaces it. While it is
  // null, before the first header, guest lines are dropped.
  std::string* current = nullptr;
  // Walks the output from one "[guest] " mark to the next and skips whatever lies between, so
  // other messages in the same stream do not enter the cases. The variable end has no value at
  // first; the body sets it before the loop step copies it to at.
  for (std::size_t at = 0, end; (at = err.find("[guest] ", at)) != std::string::npos; at = end) {
    end = err.find('\n', at);
    // Moves end past the newline so that the line keeps it, as the expected texts do. If the
    // output stops without a newline, end becomes the size of the output and the next search finds
    // nothing.
    end = end == std::string::npos ? err.size() : end + 1;
    // The mark is 8 characters long, so the text starts at at + 8 and its length is shortened by
    // the same 8.
    const std::string line = err.substr(at + 8, end - at - 8);
    if (line.rfind("== ", 0) == 0) {
      // Cuts the 3 characters of "== " and the final newline: "== sema leaver\n" has 15
      // characters, and 15 - 4 leaves the 11 of "sema leaver". The subscript creates the entry at
      // once, so a case that prints nothing is still present with empty text, and a repeated
      // header goes on appending to the same entry.
      current = &cases[line.substr(3, line.size() - 4)];
    } else if (current != nullptr) {
      *current += line;
    }
  }
  // Output without an "== end" header fails here, even if the cases that were printed all match.
  EXPECT_EQ(cases.count("end"), 1u) << err;
  return cases;
}

// The expected list drives the comparison: cases that the program printed but the list lacks go
// unreported. Failures do not end the loop, so one run shows all mismatches, and the same map can
// be checked against several lists.
void expect_cases(const std::map<std::string, std::string>& cases, const std::vector<Case>& expected) {
  for (const Case& c : expected) {
    const auto it = cases.find(c.name);
    if (it == cases.end()) {
      ADD_FAILURE() << "the program printed no case \"" << c.name << "\"";
      continue;
    }
    EXPECT_EQ(it->second, c.lines) << "case \"" << c.name << "\"";
  }
}

// ---- Scheduling ----

TEST(KernelCasesGuest, SchedulingFollowsThePsp) {
  // The default starvation tick: it moves the clock but never slices.
  FARROW_REQUIRE_GUEST_PROGRAM(fs::path(FARROW_GUEST_DIR) / "schedtest.elf");
  const auto cases = run_cases("schedtest", "20000", false);
  ASSERT_FALSE(cases.empty());
  // The order of lines carries the result. In "preempted thread stays first", "main continues"
  // comes before "B runs", so main kept its place ahead of B while H ran. In "dispatch suspended",
  // "H runs" comes before "resume 0x00000000", so the switch happens inside the resume call, and
  // the refused semaphore wait leaves the count as it was.
  expect_cases(cases, {
                          {"no time slicing",
                           "main made 1000000 calls; B ran 0\n"
                           "B runs\n"},
                          {"preempted thread stays first",
                           "main starts H\n"
                           "H runs and sleeps\n"
                           "main continues\n"
                           "B runs\n"
                           "main after its delay\n"
                           "H woken\n"},
                          {"preempted after a callback",
                           "callback starts H\n"
                           "H runs and sleeps\n"
                           "main continues\n"
                           "B runs\n"
                           "H woken\n"},
                          {"dispatch suspended",
                           "suspend 0x00000001\n"
                           "H ran 0\n"
                           "wait sema 0x800201A7\n"
                           "count kept 0x00000000\n"
                           "delay 0x800201A7\n"
                           "sleep 0x800201A7\n"
                           "suspend again 0x00000000\n"
                           "H runs\n"
                           "resume 0x00000000\n"},
                          {"interrupts disabled",
                           "interrupts were 1\n"
                           "suspend dispatch 0x80020066\n"
                           "resume dispatch 0x80020066\n"
                           "H ran 0\n"
                           "wait sema 0x800201A7\n"
                           "count kept 0x00000000\n"
                           "delay 0x800201A7\n"
                           "H runs\n"
                           "enable 0x00000000\n"},
                          {"priority change yields",
                           "B runs\n"
                           "change to 0x20 0x00000000\n"
                           "B runs\n"
                           "change to its own 0x00000000\n"
                           "B runs\n"
                           "change to 0x30 0x00000000\n"
                           "back to 0x20 0x00000000\n"},
                      });
}

// ---- Waits ----

std::vector<Case> wait_kind_cases() {
  static const std::vector<std::string> kinds = {"sema",    "eventflag", "mutex", "lwmutex",
                                                 "mailbox", "msgpipe",   "fpl",   "vpl"};
  // Being static, the strings outlive the return, but each call clears them, which leaves the
  // cases of an earlier call dangling. Use one result before asking for another.
  static std::vector<std::string> texts;  // keeps the strings the cases point at
  texts.clear();
  // Each kind adds four pairs of name and text, so 8 kinds give 64 strings and 32 cases.
  texts.reserve(kinds.size() * 8);
  std::vector<Case> cases;
  for (const std::string& kind : kinds) {
    // Kinds without this flag go straight from satisfy to delete in the expected text. For mutex
    // that is "waiter 0x00000000", "satisfy 0x00000000", "waiter 0x800201B5", "delete 0x00000000".
    const bool cancels = kind == "sema" || kind == "msgpipe" || kind == "fpl" || kind == "vpl";
    // A more urgent waiter has run when the call that ends its wait returns.
    std::string ends = "waiter 0x00000000\nsatisfy 0x00000000\n";
    if (cancels) ends += "waiter 0x800201A9\ncancel 0x00000000\n";
    ends += "waiter 0x800201B5\ndelete 0x00000000\n";
    // Names and texts are pushed alternately, and the loop at the end pairs them by position. A
    // push without its partner would shift all the pairs after it.
    texts.push_back("ends inside the call " + kind);
    texts.push_back(ends);
    // The time left is written back: 600 of 1000 us after 400; 0 at a time-out.
    texts.push_back("time left " + kind);
    texts.push_back(
        "waiter 0x00000000 left 600 at 400\n"
        "satisfy 0x00000000\n"
        "waiter 0x800201A8 left 0 at 700\n");
    // A parked first, then the more urgent B.
    texts.push_back("arrival order " + kind);
    texts.push_back("A 0x00000000\nB 0x00000000\n");
    // The same two waiters as in the arrival case, but here B is served before A although it
    // parked second.
    texts.push_back("priority order " + kind);
    // An event flag takes no attribute 0x100: its creation is refused
    // (0x80020191), so both waits name no flag.
    texts.push_back(kind == "eventflag" ? "A 0x8002019A\nB 0x8002019A\n" : "B 0x00000000\nA 0x00000000\n");
  }
  // The pointers are taken only after the last push. A short string may keep its characters inside
  // the string object, so a vector that grew later would move them and break pointers taken
  // earlier.
  for (std::size_t i = 0; i < texts.size(); i += 2) cases.push_back({texts[i].c_str(), texts[i + 1].c_str()});
  return cases;
}

TEST(KernelCasesGuest, WaitsFollowThePsp) {
  FARROW_REQUIRE_GUEST_PROGRAM(fs::path(FARROW_GUEST_DIR) / "waittest.elf");
  const auto cases = run_cases("waittest", "0", false);
  ASSERT_FALSE(cases.empty());
  // The cases common to all kinds are checked first and the single cases next, both against the
  // output of one run.
  expect_cases(cases, wait_kind_cases());
  // Where a call wakes another thread, the order shows when that thread ran: in "pipe receiver"
  // the receiver reports before "send returned", so it ran inside the send. In "fpl free" the
  // waiting count falls from 1 to 0 while free stays 0, because the freed block goes straight to
  // the waiter.
  expect_cases(cases, {
                          {"eventflag bits", "wait 0x800201A8 out 0xCAFEF00D left 0\n"},
                          // The first waiter leaves at its time-out; the next one is
                          // served right then, with 800 of its 1000 us left.
                          {"sema leaver",
                           "T1 0x800201A8 at 200\n"
                           "T2 0x00000000 left 800 at 200\n"},
                          {"vpl leaver",
                           "try 0x80020190\n"
                           "T1 0x800201A8 at 200\n"
                           "T2 0x00000000 left 800 at 200\n"},
                          {"msgpipe leaver",
                           "send 0x00000000\n"
                           "T1 0x800201A8 count 0 at 200\n"
                           "T2 0x00000000 word 0x0000CAFE left 800 at 200\n"},
                          {"pipe receiver",
                           "main sends\n"
                           "receiver 0x00000000 got 12 bytes\n"
                           "send returned 0x00000000 count 12\n"},
                          {"fpl free",
                           "before: free 0 waiting 1\n"
                           "free 0x00000000\n"
                           "after: free 0 waiting 0\n"
                           "waiter 0x00000000\n"},
                          {"thread end",
                           "end waiter 0x800201AC\n"
                           "terminate 0x00000000\n"
                           "timed wait 0x800201A8 left 0 at 250\n"},
                      });
}

// ---- Callbacks ----

TEST(KernelCasesGuest, CallbacksRunInEveryCbWait) {
  // Checked before the run because run_cases builds a disc for this program with genisoimage.
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  FARROW_REQUIRE_GUEST_PROGRAM(fs::path(FARROW_GUEST_DIR) / "cbtest.elf");
  const auto cases = run_cases("cbtest", "0", true);
  ASSERT_FALSE(cases.empty());
  struct Form {
    const char* name;
    // What the wait itself returns once main ends it, after the callback has already run.
    const char* result;
  };
  // The results are not all zero, so a wait that loses its own result to the callback's is
  // noticed. The drive wait ends with 0x800201A9, the code that cancelled waiters report in the
  // wait cases.
  const Form forms[] = {
      {"sceKernelSleepThreadCB", "0x00000000"},    {"sceKernelDelayThreadCB", "0x00000000"},
      {"sceKernelWaitSemaCB", "0x00000000"},       {"sceKernelWaitEventFlagCB", "0x00000000"},
      {"sceKernelWaitThreadEndCB", "0x00000007"},  {"sceKernelReceiveMbxCB", "0x00000000"},
      {"sceKernelLockLwMutexCB", "0x00000000"},    {"sceKernelAllocateFplCB", "0x00000000"},
      {"sceKernelAllocateVplCB", "0x00000000"},    {"sceKernelSendMsgPipeCB", "0x00000000"},
      {"sceKernelReceiveMsgPipeCB", "0x00000000"}, {"sceIoWaitAsyncCB", "0x00004000"},
      {"sceUmdWaitDriveStatCB", "0x800201A9"},
  };
  // Local storage is enough here, since the cases made from it are used before the test returns.
  // It has to stay unchanged once the pointers are taken.
  std::vector<std::string> texts;
  for (const Form& f : forms) {
    texts.push_back(std::string("callback in ") + f.name);
    // The callback runs on the waiting thread inside the notifying call; the
    // wait goes on until main ends it.
    texts.push_back(
        "waiting\n"
        "callback count 1 arg 0x00001084 on the waiting thread 1\n"
        "notify 0x00000000\n"
        "wait returned " +
        std::string(f.result) + "\n");
  }
  std::vector<Case> expected;
  // Runs after all the texts are in place, since a push that made the vector grow would invalidate
  // the pointers.
  for (std::size_t i = 0; i < texts.size(); i += 2) expected.push_back({texts[i].c_str(), texts[i + 1].c_str()});
  expect_cases(cases, expected);
  // A callback that ends its thread leaves later waits working.
  const char* after_exit =
      "callback exits its thread\n"
      "thread ended 0x00000005\n"
      "delay 0x00000000\n"
      "wait sema 0x800201A8\n";
  // Both ways of leaving must print the same text, so the two cases share one literal.
  expect_cases(cases, {{"callback exits from a wait", after_exit}, {"callback exits from a check", after_exit}});
}

// ---- Argument checks, status records, pools and files ----

TEST(KernelCasesGuest, RefusalsAndRecordsFollowThePsp) {
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  FARROW_REQUIRE_GUEST_PROGRAM(fs::path(FARROW_GUEST_DIR) / "argtest.elf");
  // Later lines in a case can depend on earlier refusals having changed nothing. In "objects",
  // unlocking above the held count leaves the count at 1, so the plain unlock after it still
  // succeeds. In "pools", the blocks that survive the refused frees are then freed with result 0.
  const auto cases = run_cases("argtest", "0", true);
  ASSERT_FALSE(cases.empty());
  // Every refusal is a code the program prints; none ends the run.
  expect_cases(cases, {
                          {"threads",
                           "no name 0x80020001\n"
                           "priority 7 0x80020193\n"
                           "priority 0x78 0x80020193\n"
                           "attribute 0x100 0x80020191\n"
                           "exit status before start 0x800201A2\n"
                           "start with a bad block 0x800200D3\n"
                           "start with a negative length 0x800200D3\n"
                           "start 0 0x80020197\n"
                           "terminate 0 0x80020197\n"
                           "terminate dormant 0x800201A2\n"
                           "delete 0 0x800201A4\n"
                           "attribute change 0x80020191\n"
                           "vfpu attribute 0x00000000\n"
                           "start 0x00000000\n"},
                          {"status records",
                           "event flag 0x00000000 size 52\n"
                           "event flag size 0 0x00000000 size 0\n"
                           "thread 0x00000000 size 104\n"
                           "extend small 0x80020194\n"
                           "extend 0x0000002A on a stack of 0x00002000\n"
                           "free stack without filling 0x00000000\n"},
                          {"objects",
                           "poll sema 0 0 0x800201BD\n"
                           "flag attribute 0x100 0x80020191\n"
                           "flag without a name 0x80020001\n"
                           "lw lock unknown 0x800201CA\n"
                           "lw lock bad pointer 0x800200D3\n"
                           "lw unlock free 0x800201CC\n"
                           "lw lock 0x00000000\n"
                           "lw lock again 0x800201CF\n"
                           "lw unlock above the held count 0x800201C7 count 1 owner kept 1\n"
                           "lw unlock 0x00000000\n"
                           "pipe too large 0x800201BC\n"
                           "pipe size -1 0x800200D3\n"
                           "pipe mode 2 0x80020195\n"
                           "pipe without a name 0x80020190\n"
                           "pipe partition 1 0x800200D1\n"},
                          {"pools",
                           "next fit block 2\n"
                           "free null 0x800201B6\n"
                           "free a stack address 0x800201B6\n"
                           "free another pool's block 0x800201B6\n"
                           "free bad pointer 0x800201B6\n"
                           "free blocks 2 of 4\n"
                           "other free blocks 1 of 2\n"
                           "free b 0x00000000 c 0x00000000\n"
                           "free the other's block 0x00000000\n"
                           "vpl try 0 0x800201B7\n"
                           "vpl try 0xE0 0x800201B7\n"
                           "vpl second below the first by 32\n"
                           "vpl free null 0x800201B6\n"
                           "vpl free a stack address 0x800201B6\n"
                           "vpl free another pool's block 0x800201B6\n"
                           "vpl free bad pointer 0x800201B6\n"
                           "vpl free size kept 1\n"
                           "vpl free a 0x00000000 b 0x00000000\n"
                           "vpl free the other's block 0x00000000\n"},
                          {"memory blocks",
                           "size 0 0x800200D9\n"
                           "type 5 0x800200D8\n"
                           "alignment 3 0x800200E4\n"
                           "no room 0x800200D9\n"
                           "partition 1 0x800200D1\n"
                           "aligned 0\n"
                           "free 0x00000000\n"
                           "free again 0x800200CB\n"},
                          {"files",
                           "open in a missing folder 0x80010002\n"
                           "write 0x00000004\n"
                           "read write-only 0x80020323\n"
                           "write read-only 0x80020323\n"
                           "rename wildcard 0x80010016\n"
                           "rename onto itself 0x80010011\n"
                           "rename across devices 0x80020322\n"
                           "rename 0x00000000\n"
                           "renamed stays 0x00000001\n"
                           "tty0 1\n"},
                          {"clock and interrupts",
                           "month 13 -2\n"
                           "second 60 -6\n"
                           "register 0x00000000\n"
                           "register again 0x80020067\n"
                           "release 0x00000000\n"
                           "release empty 0x80020068\n"
                           "sub 16 0x80020065\n"
                           "writeback negative 0x80000104\n"
                           "invalidate unaligned 0x8002044C\n"
                           "invalidate to the top 0x800200D3\n"
                           "time into a bad pointer 0x00000000\n"},
                      });
}

}  // namespace
}  // namespace tandril::test
