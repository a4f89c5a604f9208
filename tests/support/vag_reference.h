#pragma once

// A small reference of VAG ADPCM decoding for the tests, the formulas
// written out plainly: a shift (above 12 read as 9) and a filter (above 4
// read as 0) from the first byte, 28 signed 4-bit samples low nibble first,
// each scaled up by 12 bits, shifted down arithmetically, and added to
// (a x newest + b x older) >> 6 of the two previous samples, then clamped.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmora::test {

struct VagReference {
  int h1 = 0;  // newest decoded sample
  int h2 = 0;
  std::vector<int> samples;

  void decode(const std::uint8_t* b) {
    static const int coefficients[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
    int shift = b[0] & 15;
    int filter = b[0] >> 4;
    if (shift > 12) shift = 9;
    if (filter > 4) filter = 0;
    for (int n = 0; n < 28; ++n) {
      int nibble = (n % 2 == 0) ? (b[2 + n / 2] & 15) : (b[2 + n / 2] >> 4);
      if (nibble >= 8) nibble -= 16;
      int sample = (nibble * 4096) >> shift;
      sample += (coefficients[filter][0] * h1 + coefficients[filter][1] * h2) >> 6;
      sample = std::max(-32768, std::min(32767, sample));
      samples.push_back(sample);
      h2 = h1;
      h1 = sample;
    }
  }
};

}  // namespace velmora::test
