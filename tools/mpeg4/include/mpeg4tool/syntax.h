// Pieces of the macroblock syntax that the standard and the recordings'
// framing share: coefficient runs, DC differentials, vector differences,
// and the two ways of predicting a motion vector.
#pragma once

#include "mpeg4tool/bitio.h"
#include "mpeg4tool/model.h"
#include "mpeg4tool/vlc.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace mpeg4tool {

// Data that no decoder could read as it stands (a code that no table holds,
// a block that overruns its 64 positions, ...). The message says what and
// where inside the frame; the caller adds the frame.
class SyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Coefficients of one block from scan position `first` (1 for intra, 0 for
// inter) up to and including the one marked last.
std::vector<Coefficient> readCoefficients(BitReader& in, const VlcTable<RunLevel>& table, int first);
// Writes the events with the shortest form the tables allow: a table code,
// else the level escape, else the run escape, else the fixed-length escape.
void writeCoefficients(BitWriter& out, const VlcTable<RunLevel>& table,
                       const std::vector<Coefficient>& coefs);

// DC differential of `size` bits (size from the dct_dc_size code).
int readDcDifferential(BitReader& in, int size);
int dcSize(int diff);
void writeDcDifferential(BitWriter& out, int diff);

// One component of a vector difference: the motion code and, for a forward
// code above 1, the residual bits. Returns the difference in half samples.
int readVectorDifference(BitReader& in, int fcode);
// Writes a difference for forward code 2 (-64..64).
void writeVectorDifferenceF2(BitWriter& out, int diff);

// Vector prediction of the standard (one vector per macroblock, no video
// packets): the median of the left, above and above-right vectors, where a
// neighbour outside the picture counts as 0 when it is the only one missing,
// as the remaining one when two are, and all are 0 when all three are.
class StandardVectorPredictor {
public:
    StandardVectorPredictor(int cols, int rows);
    MotionVector predict(int x, int y) const;
    void set(int x, int y, MotionVector mv);  // 0 for intra and skipped

private:
    int cols_, rows_;
    std::vector<MotionVector> mv_;
};

// Vector prediction of the recordings' framing: a map of 16-bit entries with
// two side entries per row and a border row above, whose pattern makes the
// median on the first row equal the left vector.
class SystemVectorPredictor {
public:
    SystemVectorPredictor(int cols, int rows);
    MotionVector predict(int x, int y) const;
    void setIntra(int x, int y) { at(x, y) = 0; }
    void setVector(int x, int y, MotionVector mv);  // skipped: vector 0

private:
    int16_t& at(int x, int y) { return map_[static_cast<size_t>((y + 1) * stride_ + x)]; }
    int16_t at(int x, int y) const { return map_[static_cast<size_t>((y + 1) * stride_ + x)]; }
    static MotionVector decode(int16_t e);
    int stride_;
    std::vector<int16_t> map_;
};

int median3(int a, int b, int c);

}  // namespace mpeg4tool
