// The answers of a PSP without network: independent counters, the errno the
// failing calls leave, the note written once per function, the stored words,
// the address conversions, the HTML viewer's status machine, the
// FARROW_NET_OFFLINE switch and the registration over the NID table.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/switches.h"
#include "core/nid_names.h"
#include "kernel/services_fixture.h"
#include "net/offline_answers.h"
#include "net/register_net.h"

namespace velmora::test {
namespace {

using tandril::u32;

// Runs the offline handlers through the guest call path and checks what a game would see: the
// returned word, the words left in guest memory and the note on stderr. The fixture binds the
// offline table on the services registrar, and its helpers call by module and name. Tests use this
// one guest address as scratch space and usually fill it with a pattern first, so that a word left
// alone can be told from a word written as zero. Counters, errno and viewer status carry over from
// call to call, so the order of calls within a test matters.
constexpr u32 kData = 0x08A00000;

class OfflineNet : public tandril::test::ServicesTest {
 protected:
  // The base set-up has to come first, because it provides the registrar that the offline table is
  // bound on.
  void SetUp() override {
    ServicesTest::SetUp();
    register_net_offline(*registrar);
  }

  u32 inet(const std::string& name, std::initializer_list<u32> args = {}) { return call("sceNetInet", name, args); }
  u32 utility(const std::string& name, std::initializer_list<u32> args = {}) {
    return call("sceUtility", name, args);
  }
  // Stores the same value in consecutive 32-bit words; the count is in words, not bytes, so 8
  // words cover 32 bytes.
  void fill(u32 address, u32 words, u32 value) {
    for (u32 i = 0; i < words; ++i) memory().store32(address + 4 * i, value);
  }
};

TEST_F(OfflineNet, SocketsHandlersAndResolversCountIndependently) {
  for (u32 expected : {1u, 2u, 3u}) EXPECT_EQ(inet("sceNetInetSocket", {2, 1, 0}), expected);
  for (u32 expected : {1u, 2u, 3u}) EXPECT_EQ(call("sceNetApctl", "sceNetApctlAddHandler", {kData, 0}), expected);
  // The three handler ids taken in between did not advance the socket counter, so the next socket
  // is 4 and not 7.
  EXPECT_EQ(inet("sceNetInetSocket", {2, 1, 0}), 4u);

  // The resolver id goes to the guest word and the return value is only a status. The null call
  // between the two good ones also answers 0 but must not use up an id, which is why the second
  // stored id is 2.
  EXPECT_EQ(call("sceNetResolver", "sceNetResolverCreate", {kData, 0, 0}), 0u);
  EXPECT_EQ(call("sceNetResolver", "sceNetResolverCreate", {0, 0, 0}), 0u);  // nowhere to store: no id taken
  EXPECT_EQ(call("sceNetResolver", "sceNetResolverCreate", {kData + 4, 0, 0}), 0u);
  EXPECT_EQ(memory().read32(kData), 1u);
  EXPECT_EQ(memory().read32(kData + 4), 2u);
}

// Template, request and connection ids come from one sequence, so an id names a single object
// whatever its kind. A second template therefore gets 4, not 2.
TEST_F(OfflineNet, TheThreeHttpCreateCallsShareOneCounter) {
  EXPECT_EQ(call("sceHttp", "sceHttpCreateTemplate", {kData, 1, 1}), 1u);
  EXPECT_EQ(call("sceHttp", "sceHttpCreateRequestWithURL", {1, 0, kData, 0}), 2u);
  EXPECT_EQ(call("sceHttp", "sceHttpCreateConnectionWithURL", {1, kData, 0}), 3u);
  EXPECT_EQ(call("sceHttp", "sceHttpCreateTemplate", {kData, 1, 1}), 4u);
}

TEST_F(OfflineNet, FailingCallsLeaveTheirErrnoAndThePspErrorFollowsIt) {
  // Before any failure the PSP error is plain 0, not 0x80410000 with an empty errno in its low
  // bits.
  EXPECT_EQ(inet("sceNetInetGetPspError"), 0u);
  EXPECT_EQ(inet("sceNetInetGetErrno"), 0u);
  struct Case {
    const char* name;
    u32 error;
  };
  const Case cases[] = {{"sceNetInetConnect", 51},   {"sceNetInetSend", 57},   {"sceNetInetSendto", 51},
                        {"sceNetInetRecv", 57},      {"sceNetInetRecvfrom", 35}, {"sceNetInetAccept", 35},
                        {"sceNetInetGetpeername", 57}};
  for (const Case& c : cases) {
    EXPECT_EQ(inet(c.name, {1, kData, 16}), 0xFFFFFFFFu) << c.name;
    EXPECT_EQ(inet("sceNetInetGetErrno"), c.error) << c.name;
    // The PSP error is the errno joined to 0x80410000: errno 51 is 0x33, which gives 0x80410033.
    EXPECT_EQ(inet("sceNetInetGetPspError"), 0x80410000u | c.error) << c.name;
  }
  // A success leaves the last failure alone.
  EXPECT_EQ(inet("sceNetInetConnect", {1, kData, 16}), 0xFFFFFFFFu);
  // Bind succeeds after the failed connect, and both queries must still report the connect's 51.
  EXPECT_EQ(inet("sceNetInetBind", {1, kData, 16}), 0u);
  EXPECT_EQ(inet("sceNetInetGetErrno"), 51u);
  EXPECT_EQ(inet("sceNetInetGetPspError"), 0x80410033u);
}

TEST_F(OfflineNet, EachFunctionIsNotedOnceAndTheErrnoQueryNever) {
  ::testing::internal::CaptureStderr();
  // Connect is called four times in all, with the errno query mixed in, yet the expected text
  // holds one connect line and one init line, in the order of their first calls. The whole output
  // is compared, so a note from the errno query would fail the test.
  for (int i = 0; i < 3; ++i) {
    inet("sceNetInetConnect", {1, kData, 16});
    inet("sceNetInetGetErrno");
  }
  inet("sceNetInetInit");
  inet("sceNetInetConnect", {1, kData, 16});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[net] sceNetInetConnect (UNVERIFIED: no game traced yet; answered as a PSP with no network)\n"
            "[net] sceNetInetInit (UNVERIFIED: no game traced yet; answered as a PSP with no network)\n");
}

TEST_F(OfflineNet, FixedAnswers) {
  struct Case {
    const char* module;
    const char* name;
    u32 result;
  };
  const Case cases[] = {
      {"sceNetInet", "sceNetInetInit", 0},
      {"sceNetInet", "sceNetInetSelect", 0},
      {"sceNetInet", "sceNetInetGetTcpcbstat", 0},
      {"sceNetApctl", "sceNetApctlGetInfo", 0x80410A04},
      {"sceNetApctl", "sceNetApctlConnect", 0x80410A04},
      {"sceNetApctl", "sceNetApctlDisconnect", 0},
      {"sceNetResolver", "sceNetResolverStartNtoA", 0x80410408},
      {"sceNetResolver", "sceNetResolverDelete", 0},
      {"sceHttp", "sceHttpInit", 0},
      {"sceHttp", "sceHttpAddExtraHeader", 0},
      {"sceHttp", "sceHttpSendRequest", 0x80431100},
      {"sceHttp", "sceHttpReadData", 0x80431100},
      {"sceHttp", "sceHttpGetStatusCode", 0x80431100},
      {"sceHttp", "sceHttpGetContentLength", 0x80431100},
      {"sceHttp", "sceHttpGetAllHeader", 0x80431100},
      {"sceSsl", "sceSslInit", 0},
      {"sceUtility", "sceUtilityLoadNetModule", 0},
  };
  // The arguments are arbitrary, since these answers do not depend on them. Several rows return
  // error codes from other modules, and the check after the loop shows that none of those codes
  // reaches the inet errno.
  for (const Case& c : cases) EXPECT_EQ(call(c.module, c.name, {1, 2, 3}), c.result) << c.name;
  // Nothing failed: the errno is still clear.
  EXPECT_EQ(inet("sceNetInetGetErrno"), 0u);
}

TEST_F(OfflineNet, StoredWords) {
  // Getsockname: 16, AF_INET, then fourteen zero bytes; the length 16.
  fill(kData, 8, 0xAAAAAAAA);
  // The address takes 16 bytes and the length word sits at offset 20. The word at offset 16
  // between them keeps its pattern, which proves the handler stops at the end of the address.
  EXPECT_EQ(inet("sceNetInetGetsockname", {1, kData, kData + 20}), 0u);
  EXPECT_EQ(memory().read8(kData), 16);
  EXPECT_EQ(memory().read8(kData + 1), 2);
  for (u32 i = 2; i < 16; ++i) EXPECT_EQ(memory().read8(kData + i), 0) << i;
  EXPECT_EQ(memory().read32(kData + 16), 0xAAAAAAAAu);
  EXPECT_EQ(memory().read32(kData + 20), 16u);
  // Null address and length pointers are accepted, and the call still succeeds.
  EXPECT_EQ(inet("sceNetInetGetsockname", {1, 0, 0}), 0u);

  // Getsockopt: the value 0, the length 4.
  fill(kData, 2, 0xAAAAAAAA);
  // The value and length pointers are the fourth and fifth arguments, after the socket, level and
  // option.
  EXPECT_EQ(inet("sceNetInetGetsockopt", {1, 0xFFFF, 0x1009, kData, kData + 4}), 0u);
  EXPECT_EQ(memory().read32(kData), 0u);
  EXPECT_EQ(memory().read32(kData + 4), 4u);

  fill(kData, 3, 0xAAAAAAAA);
  EXPECT_EQ(call("sceNetApctl", "sceNetApctlGetState", {kData}), 0u);
  EXPECT_EQ(memory().read32(kData), 0u);
  // The call itself succeeds with 0; the HTTP error is delivered through the pointer.
  EXPECT_EQ(call("sceHttp", "sceHttpGetNetworkPspError", {1, kData + 4}), 0u);
  EXPECT_EQ(memory().read32(kData + 4), 0x80431100u);
  fill(kData, 3, 0xAAAAAAAA);
  EXPECT_EQ(call("sceHttp", "sceHttpsGetSslError", {1, kData, kData + 4}), 0u);
  EXPECT_EQ(memory().read32(kData), 0u);
  EXPECT_EQ(memory().read32(kData + 4), 0u);
  EXPECT_EQ(call("sceHttp", "sceHttpsGetSslError", {1, 0, 0}), 0u);
}

TEST_F(OfflineNet, InetAddrReadsFourNumbersBelow256AndNothingAfter) {
  struct Case {
    std::string text;
    u32 word;
  };
  // In the two long cases "1.2.3." takes 6 characters. With 58 zeros the text fills all 64, the
  // "x" falls outside and the last number reads as 0. With 57 zeros the "x" is the 64th character,
  // so it is seen and the text is refused.
  const std::vector<Case> cases = {
      {"1.2.3.4", 0x04030201},
      {"192.168.0.1", 0x0100A8C0},
      {"255.255.255.255", 0xFFFFFFFF},
      {"0.0.0.0", 0},
      {"1.2.3.4x", 0xFFFFFFFF},
      {"1.2.3.4 ", 0xFFFFFFFF},
      {"1.2.3", 0xFFFFFFFF},
      {"256.1.1.1", 0xFFFFFFFF},
      {"1.2.3.256", 0xFFFFFFFF},
      {"", 0xFFFFFFFF},
      {"a.b.c.d", 0xFFFFFFFF},
      // Only 64 characters are read: the "x" after them is never seen.
      {"1.2.3." + std::string(58, '0') + "x", 0x00030201},
      {"1.2.3." + std::string(57, '0') + "x", 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    put_string(kData, c.text);
    EXPECT_EQ(inet("sceNetInetInetAddr", {kData}), c.word) << c.text;
  }
  // A null text pointer gives the same failure word as bad text.
  EXPECT_EQ(inet("sceNetInetInetAddr", {0}), 0xFFFFFFFFu);
}

TEST_F(OfflineNet, InetNtopWritesOnlyWhenTheTextAndItsZeroFit) {
  memory().store32(kData, 0x0100A8C0);  // bytes 192, 168, 0, 1
  const u32 buffer = kData + 16;
  fill(buffer, 4, 0x5A5A5A5A);
  EXPECT_EQ(inet("sceNetInetInetNtop", {2, kData, buffer, 11}), 0u);
  EXPECT_EQ(memory().read32(buffer), 0x5A5A5A5Au);
  // Only the family differs from a call that would fit: 23 is refused where 2 is accepted, again
  // without a write.
  EXPECT_EQ(inet("sceNetInetInetNtop", {23, kData, buffer, 16}), 0u);
  EXPECT_EQ(memory().read32(buffer), 0x5A5A5A5Au);
  // Exactly enough room succeeds, and the result is the buffer's own address. Byte 11 holds the
  // zero and byte 12 keeps its pattern, so nothing is written past the terminator.
  EXPECT_EQ(inet("sceNetInetInetNtop", {2, kData, buffer, 12}), buffer);
  EXPECT_EQ(tandril::read_guest_string(memory(), buffer, 16), "192.168.0.1");
  EXPECT_EQ(memory().read8(buffer + 11), 0);
  EXPECT_EQ(memory().read8(buffer + 12), 0x5A);
}

TEST_F(OfflineNet, HtmlViewerRunsItsStatusesAndRefusesASecondStart) {
  const u32 params = kData;
  fill(params, 12, 0xFFFFFFFF);
  EXPECT_EQ(utility("sceUtilityHtmlViewerGetStatus"), 0u);
  EXPECT_EQ(utility("sceUtilityHtmlViewerInitStart", {params}), 0u);
  // Starting clears the word at offset 28 of the parameters; its neighbour at offset 24 must keep
  // the caller's value.
  EXPECT_EQ(memory().read32(params + 28), 0u);
  EXPECT_EQ(memory().read32(params + 24), 0xFFFFFFFFu);
  std::vector<u32> statuses;
  // Asking for the status also moves it on: successive polls read 1, 2, 3 and then stay at 3 until
  // a shutdown.
  for (int i = 0; i < 4; ++i) statuses.push_back(utility("sceUtilityHtmlViewerGetStatus"));
  EXPECT_EQ(statuses, (std::vector<u32>{1, 2, 3, 3}));
  // A start while the viewer is open is refused with an error and does not restart the sequence.
  EXPECT_EQ(utility("sceUtilityHtmlViewerInitStart", {params}), 0x80110001u);
  EXPECT_EQ(utility("sceUtilityHtmlViewerShutdownStart"), 0u);
  // Status 4 is reported for one poll after the shutdown, then the viewer is back at 0 and can be
  // started again.
  EXPECT_EQ(utility("sceUtilityHtmlViewerGetStatus"), 4u);
  EXPECT_EQ(utility("sceUtilityHtmlViewerGetStatus"), 0u);
  EXPECT_EQ(utility("sceUtilityHtmlViewerGetStatus"), 0u);

  // Updates step it the same way; a shutdown with nothing open changes nothing.
  EXPECT_EQ(utility("sceUtilityHtmlViewerShutdownStart"), 0u);
  EXPECT_EQ(utility("sceUtilityHtmlViewerGetStatus"), 0u);
  EXPECT_EQ(utility("sceUtilityHtmlViewerInitStart", {params}), 0u);
  // Three updates take the place of the polls that would have read 1, 2 and 3, so the first poll
  // afterwards already reads 3.
  EXPECT_EQ(utility("sceUtilityHtmlViewerUpdate", {1}), 0u);
  EXPECT_EQ(utility("sceUtilityHtmlViewerUpdate", {1}), 0u);
  EXPECT_EQ(utility("sceUtilityHtmlViewerUpdate", {1}), 0u);
  EXPECT_EQ(utility("sceUtilityHtmlViewerGetStatus"), 3u);
  EXPECT_EQ(utility("sceUtilityHtmlViewerShutdownStart"), 0u);
  // This update uses up the single step at status 4, so the next poll reads 0 without 4 ever being
  // seen.
  EXPECT_EQ(utility("sceUtilityHtmlViewerUpdate", {1}), 0u);
  EXPECT_EQ(utility("sceUtilityHtmlViewerGetStatus"), 0u);
}

TEST_F(OfflineNet, HostNetworkingFollowsTheOfflineSwitchReadOnce) {
  struct Case {
    const char* value;  // null: unset
    bool enabled;
  };
  const Case cases[] = {{nullptr, true}, {"", true}, {"0", true}, {"0123", true},
                        {"1", false},    {"yes", false}, {" x", false}};
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv("FARROW_NET_OFFLINE");
    } else {
      setenv("FARROW_NET_OFFLINE", c.value, 1);
    }
    reset_cached_switches();
    EXPECT_EQ(host_networking_enabled(), c.enabled) << (c.value ? c.value : "(unset)");
    // Read once: a later change is not seen.
    setenv("FARROW_NET_OFFLINE", c.enabled ? "1" : "0", 1);
    // The variable was just set to the opposite of the expected answer, so a handler that read the
    // environment again would flip here.
    EXPECT_EQ(host_networking_enabled(), c.enabled);
  }
}

TEST_F(OfflineNet, EveryRowIsInTheNidTableAndTheTwoLenientRowsMayBeMissing) {
  // The fixture's registrar was built from the full table: every row bound.
  const std::vector<std::pair<std::string, std::string>> some = {
      {"sceNetInet", "sceNetInetInetNtop"},        {"sceNetApctl", "sceNetApctlGetState"},
      {"sceNetApctl", "sceNetApctlConnect"},       {"sceHttp", "sceHttpsGetSslError"},
      {"sceSsl", "sceSslEnd"},                     {"sceUtility", "sceUtilityHtmlViewerShutdownStart"},
      {"sceNetResolver", "sceNetResolverStartNtoA"}};
  for (const auto& [module, name] : some) EXPECT_TRUE(registrar->has(module, nid_of(module, name))) << name;

  struct Case {
    const char* module;
    const char* name;
    bool lenient;
  };
  const Case cases[] = {{"sceNetApctl", "sceNetApctlConnect", true},
                        {"sceNetApctl", "sceNetApctlGetState", true},
                        {"sceNetInet", "sceNetInetInetAddr", false},
                        {"sceHttp", "sceHttpGetAllHeader", false},
                        {"sceUtility", "sceUtilityHtmlViewerGetStatus", false}};
  for (const Case& c : cases) {
    tandril::Runtime partial(tandril::test::kRamSize);
    // Copies the generated table except for the one row whose module and name both match the case,
    // so any refusal can only come from that row.
    for (const tandril::NidListRow& row : tandril::generated_nid_rows()) {
      if (row.module != c.module || row.name != c.name) partial.nid_names().add(row.module, row.nid, row.name);
    }
    tandril::HleRegistrar without_row(partial);
    // For a lenient row it is enough that registration gets through without an exception.
    if (c.lenient) {
      EXPECT_NO_THROW(register_net_offline(without_row)) << c.name;
      continue;
    }
    try {
      register_net_offline(without_row);
      // Reached only when nothing was thrown, which for a strict row is the failure. The message
      // check below then requires the error to name the exact module and function.
      ADD_FAILURE() << c.name << " was not refused";
    } catch (const tandril::Error& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("Unknown HLE function ") + c.module + "::" + c.name + " (missing from configs/nids.csv)");
    }
  }
}

}  // namespace
}  // namespace velmora::test
