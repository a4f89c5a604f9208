// The program's start-up and run under a test game profile, described by the
// environment:
//   CORPUS_TEST_DIGEST   the executable digest the profile knows
//   CORPUS_TEST_EDITION  with a value: one edition of that key (its corpus
//                        library is corpora/<key>.so beside this program)
//   CORPUS_TEST_LINKED   set: that edition's code is marked linked
//   CORPUS_TEST_PLAIN    set: the digest is the plain supported executable's

#include <cstdlib>
#include <string>

#include "app/builtin_profile.h"
#include "app/program.h"
#include "core/game_profile.h"

int main(int argc, char** argv) {
  using namespace velmora;
  static GameProfile profile = builtin_game_profile();
  static std::string digest;
  static std::string key;
  static std::string label;
  static Edition edition{};
  if (const char* text = std::getenv("CORPUS_TEST_DIGEST")) digest = text;
  profile.executable_digest = nullptr;
  profile.editions = {};
  profile.code_hashes = {};
  if (std::getenv("CORPUS_TEST_PLAIN") != nullptr) profile.executable_digest = digest.c_str();
  if (const char* text = std::getenv("CORPUS_TEST_EDITION"); text != nullptr && text[0] != '\0') {
    key = text;
    label = "Test edition " + key;
    edition.key = key.c_str();
    edition.label = label.c_str();
    edition.executable_digest = digest.c_str();
    edition.linked = std::getenv("CORPUS_TEST_LINKED") != nullptr ? 1 : 0;
    profile.editions = {&edition, 1};
  }
  set_game_profile_for_testing(&profile);
  return program_main(argc, argv);
}
