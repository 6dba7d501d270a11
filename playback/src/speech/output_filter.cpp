/*
 * Runs the decoder output in place through a second-order recursive filter, keeping two inputs and
 * two 32-bit outputs between calls. rounded_ selects split 32 x 16 products with a rounded output;
 * otherwise 64-bit products are used and the output is truncated.
 */
#include "fixed_point.h"
#include "g729_tables.h"
#include "postfilters.h"

namespace r26::g729 {

using namespace fx;

void OutputFilter::Reset() {
  y1_ = y2_ = 0;
  x1_ = x2_ = 0;
}

void OutputFilter::Filter(i16* signal, int n) {
  for (int i = 0; i < n; ++i) {
    const i16 x0 = signal[i];
    i32 acc = 0;
    if (rounded_) {
      acc = LAdd(Mul32x16(Split(y1_), kHighPassA[1]), Mul32x16(Split(y2_), kHighPassA[2]));
    } else {
      acc = Sat32((i64{y1_} * kHighPassA[1] + i64{y2_} * kHighPassA[2]) >> 15);
    }
    acc = LMac(acc, x0, kHighPassB[0]);
    acc = LMac(acc, x1_, kHighPassB[1]);
    acc = LMac(acc, x2_, kHighPassB[2]);
    acc = LShl(acc, 2);
    signal[i] = rounded_ ? Round(LShl(acc, 1)) : ExtractH(LShl(acc, 1));
    x2_ = x1_;
    x1_ = x0;
    y2_ = y1_;
    // The output history is stored before the final doubling.
    y1_ = acc;
  }
}

}  // namespace r26::g729
