// The envelopes of the SAS voices. Two models live side by side: the simple
// one follows the two packed words of SetSimpleADSR with a step and a waiting
// period per phase; the detailed one keeps a 30-bit height with one rate and
// one curve mode per phase (SetADSR, SetADSRmode, SetSL). A voice moves to
// the detailed model the first time one of those is called, starting from
// values derived from its packed words; SetSimpleADSR moves it back.

#include <algorithm>

#include "base/switches.h"
#include "media/sas_core.h"

namespace velmora {

namespace {

// With this switch on, envelope_step leaves phase and level untouched and key_off silences a voice
// at once instead of starting a release.
CachedFlag no_envelopes("SAS_NO_ENV");

// Packed word fields.
std::uint32_t attack_rate(const SasVoice& v) { return (v.adsr1 >> 8) & 0x7F; }
// Four bits, so falling gets a shift of 0 to 15; the low four bits of the same word hold the
// sustain level.
std::uint32_t decay_rate(const SasVoice& v) { return (v.adsr1 >> 4) & 0x0F; }
std::uint32_t sustain_rate(const SasVoice& v) { return (v.adsr2 >> 6) & 0x7F; }
std::uint32_t release_rate(const SasVoice& v) { return v.adsr2 & 0x1F; }
bool attack_exponential(const SasVoice& v) { return (v.adsr1 & 0x8000) != 0; }
bool sustain_exponential(const SasVoice& v) { return (v.adsr2 & 0x8000) != 0; }
bool sustain_decreases(const SasVoice& v) { return (v.adsr2 & 0x4000) != 0; }
bool release_exponential(const SasVoice& v) { return (v.adsr2 & 0x20) != 0; }

// A falling step of 8 for a shift of 0-31: shifted up for small shifts,
// spread over a longer period for large ones.
EnvelopeRate falling(std::uint32_t shift) {
  // Shift 0 gives -16384 per frame and shift 11 gives -8 per frame; shift 13 gives -8 once in 4
  // frames.
  EnvelopeRate rate{-8, 1};
  if (shift > 11) {
    rate.period = 1 << (shift - 11);
  } else {
    // Shifted as unsigned bits, since a left shift of a negative signed value is undefined before
    // C++20.
    rate.step = static_cast<std::int32_t>(static_cast<std::uint32_t>(rate.step) << (11 - shift));
  }
  return rate;
}

std::int32_t scaled_by_level(std::int32_t step, std::int32_t level) {
  // The division truncates towards zero: a step of -8 at level 4095 gives 0, so callers must
  // replace a zero step or the phase would stall.
  return static_cast<std::int32_t>(std::int64_t{step} * level / 0x8000);
}

void simple_step(SasVoice& v) {
  // A counter of 0, as left by a phase change or key_off, drops to -1 and steps at once; a period
  // of 4 skips three frames and steps on the fourth.
  if (--v.envelope_counter > 0) return;
  EnvelopeRate rate;
  switch (v.phase) {
    case kSasAttack: {
      const std::uint32_t r = attack_rate(v);
      const std::uint32_t shift = r >> 2;
      // The low two bits choose a step of 7 down to 4. A linear rate of 0 gives 7 << 11 = 14336,
      // so the level goes 14336, 28672, 32767 and the attack ends in three steps.
      rate.step = static_cast<std::int32_t>(7 - (r & 3));
      if (shift > 11) {
        rate.period = 1 << (shift - 11);
      } else {
        rate.step <<= (11 - shift);
      }
      // Above three quarters of the range the exponential attack keeps its step but waits four
      // times as long.
      if (attack_exponential(v) && v.level > 0x6000) rate.period *= 4;
      if (rate.step == 0) rate.step = 1;
      break;
    }
    case kSasDecay:
      rate = falling(decay_rate(v));
      // Decay is scaled whatever the curve bits say, so it slows as it falls: at level 0x4000 a
      // step of -16384 becomes -8192.
      rate.step = scaled_by_level(rate.step, v.level);
      if (rate.step == 0) rate.step = -1;
      break;
    case kSasSustain:
      rate = envelope_rate(sustain_rate(v), !sustain_decreases(v), sustain_exponential(v), v.level);
      break;
    case kSasRelease:
      rate = falling(release_rate(v));
      if (release_exponential(v)) rate.step = scaled_by_level(rate.step, v.level);
      if (rate.step == 0) rate.step = -1;
      break;
    default:
      return;
  }
  v.envelope_counter = rate.period;
  v.level = std::clamp(v.level + rate.step, 0, kSasFullLevel);
  switch (v.phase) {
    case kSasAttack:
      if (v.level >= kSasFullLevel) {
        v.level = kSasFullLevel;
        v.phase = kSasDecay;
        // Without this the first step of the next phase would wait out the period of the old one.
        v.envelope_counter = 0;
      }
      break;
    case kSasDecay: {
      // Field 7 gives 0x4000; field 15 gives 0x8000, cut to 0x7FFF, so decay then ends on its
      // first step with the level still full.
      const std::int32_t sustain = std::min(static_cast<std::int32_t>(((v.adsr1 & 0xF) + 1) << 11), kSasFullLevel);
      if (v.level <= sustain) {
        v.level = sustain;
        v.phase = kSasSustain;
        v.envelope_counter = 0;
      }
      break;
    }
    case kSasRelease:
      if (v.level <= 0) {
        v.phase = kSasOff;
        v.level = 0;
        v.on = false;
      }
      break;
    // Sustain has no exit in this model: a level that has sunk to 0 stays in the phase until
    // key_off.
    default:
      break;
  }
}

void detailed_step(SasVoice& v) {
  // Valid for phases 1 to 4 only, which envelope_step checks first; phase 0 would wrap to a huge
  // index.
  const std::size_t index = v.phase - 1;
  const std::int64_t r = v.rates[index];
  std::int64_t& h = v.height;
  switch (v.modes[index]) {
    case 0:
      h += r;
      break;
    case 1:
      h -= r;
      break;
    case 2:
      h += h > 0x30000000 ? r / 4 : r;
      break;
    case 3:
      // An exponential fall, roughly in proportion to the height: a rate of 0x40000000 takes
      // 0x10000000 off at full height and 0x08000000 at half. Rounding the second part up makes a
      // nonzero rate lose at least 1 while h is positive, so a release does reach 0.
      h += (((kSasFullHeight - h) * r) >> 32) - (r + 3) / 4;
      break;
    case 4:
      // The rise shrinks as h nears the top; the fixed 0x4000 keeps it moving so that an attack
      // can reach full height.
      h += (((kSasFullHeight - h) * r) >> 32) + 0x4000;
      break;
    case 5:
      // Here the rate is itself the new height, reached in one frame.
      h = r;
      break;
    default:
      break;
  }
  switch (v.phase) {
    case kSasAttack:
      if (h >= kSasFullHeight) {
        h = kSasFullHeight;
        v.phase = kSasDecay;
      } else if (h < 0) {
        v.phase = kSasDecay;
      }
      break;
    case kSasDecay:
      // Unlike the simple model, the height is not set back to the sustain level once it has
      // passed below it.
      if (h < v.sustain_level) v.phase = kSasSustain;
      break;
    case kSasSustain:
      if (h <= 0) {
        h = 0;
        // A sustain that has faded out goes on to release, where a falling curve ends the voice on
        // the next frame.
        v.phase = kSasRelease;
      }
      h = std::min(h, kSasFullHeight);
      break;
    case kSasRelease:
      if (h <= 0) {
        h = 0;
        v.phase = kSasOff;
        v.on = false;
      }
      break;
    default:
      break;
  }
  // Full height shifts down to 0x8000, one above the largest level, hence the clamp; it also turns
  // a height below zero into silence.
  v.level = static_cast<std::int32_t>(std::clamp<std::int64_t>(h >> 15, 0, kSasFullLevel));
}

std::int64_t sign_extended(std::uint32_t value) { return static_cast<std::int32_t>(value); }

}  // namespace

bool sas_envelope_disabled() { return no_envelopes.get(); }

EnvelopeRate envelope_rate(std::uint32_t rate, bool increase, bool exponential, std::int32_t level) {
  const std::uint32_t shift = (rate & 0x7F) >> 2;
  EnvelopeRate result;
  // Rising steps run from 7 to 4, falling ones from -8 to -5.
  result.step = increase ? static_cast<std::int32_t>(7 - (rate & 3)) : static_cast<std::int32_t>(rate & 3) - 8;
  if (shift > 11) {
    result.period = 1 << (shift - 11);
  } else {
    result.step = static_cast<std::int32_t>(static_cast<std::uint32_t>(result.step) << (11 - shift));
  }
  if (exponential) {
    if (increase && level > 0x6000) result.period *= 4;
    if (!increase) result.step = scaled_by_level(result.step, level);
  }
  if (result.step == 0) result.step = increase ? 1 : -1;
  return result;
}

void SasVoice::envelope_step() {
  if (phase == kSasOff || phase > kSasRelease) return;
  if (sas_envelope_disabled()) return;
  // Tested first because enable_detailed_adsr leaves simple_adsr set, so both flags can be true.
  if (detailed_adsr) {
    detailed_step(*this);
  } else if (simple_adsr) {
    simple_step(*this);
  }
}

void SasVoice::enable_detailed_adsr() {
  if (detailed_adsr) return;
  detailed_adsr = true;
  if (!simple_adsr) {
    // With no packed words the attack jumps to full height in one frame, a decay rate of 0 holds
    // it there, and the release drops it to 0 in one frame.
    rates = {kSasFullHeight, 0, 0, kSasFullHeight};
    modes = {5, 1, 1, 1};
    sustain_level = kSasFullHeight;
    return;
  }
  const std::uint32_t ar = attack_rate(*this);
  const std::uint32_t dr = decay_rate(*this);
  const std::uint32_t sr = sustain_rate(*this);
  const std::uint32_t rr = release_rate(*this);
  // Matches the simple attack on the larger scale: rate 0 gives 7 << 26, which is 14336 << 15.
  // Rate 0x7F becomes 0 and holds the height; other slow rates are kept at 1 or more.
  rates[0] = ar == 0x7F ? 0 : std::max<std::int64_t>((std::int64_t{7 - (ar & 3)} << 26) >> (ar >> 2), 1);
  rates[1] = dr == 0 ? 0x7FFFFFFF : std::int64_t{0x80000000u >> dr};
  const int s = sustain_exponential(*this) && sustain_decreases(*this) ? 24 : 26;
  rates[2] = sr == 0x7F ? 0 : std::max<std::int64_t>((std::int64_t{7 - (sr & 3)} << s) >> (sr >> 2), 1);
  if (rr == 31) {
    rates[3] = 0;
  } else if (release_exponential(*this)) {
    rates[3] = rr == 0 ? 0x7FFFFFFF : std::int64_t{0x80000000u >> rr};
  } else {
    // Shifting by 29 or 30 would give 0 and hold the height, so those two have values of their
    // own; 30 ends the voice in one frame.
    rates[3] = rr == 30 ? kSasFullHeight : rr == 29 ? 1 : std::int64_t{0x10000000u >> rr};
  }
  modes[0] = attack_exponential(*this) ? 2 : 0;
  modes[1] = 3;
  // The top two bits of the word are the curve mode as they stand: bit 14 selects falling and bit
  // 15 the exponential form, giving modes 0 to 3.
  modes[2] = static_cast<std::uint8_t>((adsr2 >> 14) & 3);
  modes[3] = release_exponential(*this) ? 3 : 1;
  sustain_level = std::int64_t{(adsr1 & 0xF) + 1} << 26;
}

std::uint32_t SasCore::set_simple_adsr(std::uint32_t index, std::uint32_t word1, std::uint32_t word2) {
  if (index >= kSasVoices) return kSasBadVoice;
  SasVoice& v = voices[index];
  v.adsr1 = word1 & 0xFFFF;
  v.adsr2 = word2 & 0xFFFF;
  v.simple_adsr = true;
  // The next detailed setter then derives rates, modes and sustain level afresh, replacing what
  // earlier detailed calls had set.
  v.detailed_adsr = false;
  return 0;
}

std::uint32_t SasCore::set_adsr(std::uint32_t index, std::uint32_t flags, std::uint32_t attack, std::uint32_t decay,
                                std::uint32_t sustain, std::uint32_t release) {
  if (index >= kSasVoices) return kSasBadVoice;
  const std::uint32_t given[4] = {attack, decay, sustain, release};
  for (int i = 0; i < 4; ++i) {
    // Checked before the voice is touched, so a refused call does not even switch the model. Rates
    // whose flag is clear are not checked.
    if ((flags >> i) & 1 && sign_extended(given[i]) < 0) return kSasBadEnvelopeRate;
  }
  SasVoice& v = voices[index];
  v.enable_detailed_adsr();
  for (int i = 0; i < 4; ++i) {
    if ((flags >> i) & 1) v.rates[static_cast<std::size_t>(i)] = sign_extended(given[i]);
  }
  return 0;
}

std::uint32_t SasCore::set_adsr_mode(std::uint32_t index, std::uint32_t flags, std::array<std::uint32_t, 4>& given) {
  if (index >= kSasVoices) return kSasBadVoice;
  // Done before the checks, so the caller's array is reduced even when a mode is then refused.
  for (std::uint32_t& mode : given) mode &= 0x7FFFFFFF;
  for (std::size_t i = 0; i < 4; ++i) {
    if (((flags >> i) & 1) == 0) continue;
    const std::uint32_t mode = given[i];
    if (mode > 5) return kSasBadEnvelopeMode;
    if (i == 0 && (mode & 1) != 0) return kSasBadEnvelopeMode;                // attack: 0, 2, 4
    if ((i == 1 || i == 3) && (mode & 1) == 0) return kSasBadEnvelopeMode;  // decay, release: 1, 3, 5
  }
  SasVoice& v = voices[index];
  v.enable_detailed_adsr();
  for (std::size_t i = 0; i < 4; ++i) {
    if ((flags >> i) & 1) v.modes[i] = static_cast<std::uint8_t>(given[i] & 0xFF);
  }
  return 0;
}

std::uint32_t SasCore::set_sustain_level(std::uint32_t index, std::uint32_t level) {
  if (index >= kSasVoices) return kSasBadVoice;
  SasVoice& v = voices[index];
  // Must come before the store: the switch to the detailed model writes its own sustain level.
  v.enable_detailed_adsr();
  v.sustain_level = sign_extended(level);
  return 0;
}

std::uint32_t SasCore::key_off(std::uint32_t index) {
  if (index >= kSasVoices) return kSasBadVoice;
  SasVoice& v = voices[index];
  if (!v.on) return 0;
  if ((v.simple_adsr || v.detailed_adsr) && !sas_envelope_disabled()) {
    // The voice stays on while it fades; the envelope step that reaches zero turns it off.
    v.phase = kSasRelease;
    v.envelope_counter = 0;
  } else {
    v.on = false;
    v.phase = kSasOff;
    v.level = 0;
  }
  return 0;
}

std::uint32_t SasCore::envelope_height(std::uint32_t index) const {
  if (index >= kSasVoices) return 0;
  const SasVoice& v = voices[index];
  if (v.detailed_adsr) return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.height));
  // Brings the level to the height scale: full level reads 0x3FFF8000, a little under the
  // 0x40000000 of the detailed model.
  return static_cast<std::uint32_t>(v.level) << 15;
}

}  // namespace velmora
