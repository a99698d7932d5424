// Sorting a suffix's rows into the order of the nested loop: as numbers,
// digit by digit, where a row's tuple numbers fit in 64 bits, else by
// comparing them column by column.
#include <algorithm>
#include <numeric>

#include "join/suffix.h"

namespace natjoin {
namespace {

// The fewest rows sorted as numbers digit by digit rather than by
// comparing: below, the counts of the digits cost more than they save.
constexpr std::size_t kRadixRows = 256;
// Digits of 8 bits, or of 11 from kWideDigitRows rows on: a pass costs a
// count per digit value as well as one per row.
constexpr std::size_t kWideDigitRows = 4096;

}  // namespace

void RowSorter::sortNumbers(unsigned bits) {
  const std::size_t count = packed_.size();
  if (count < kRadixRows) {
    std::sort(packed_.begin(), packed_.end());
    return;
  }
  // Least significant digit first, each pass stable, so after the last the
  // numbers are in order. The counts of every digit are taken in one read;
  // a digit all numbers share needs no pass.
  const unsigned digitBits = count >= kWideDigitRows ? 11 : 8;
  const std::size_t values = std::size_t{1} << digitBits;
  const std::uint64_t mask = values - 1;
  const unsigned digits = (bits + digitBits - 1) / digitBits;
  counts_.assign(digits * values, 0);
  for (const std::uint64_t value : packed_) {
    for (unsigned digit = 0; digit < digits; ++digit) {
      ++counts_[digit * values + ((value >> (digit * digitBits)) & mask)];
    }
  }
  scratch_.resize(count);
  for (unsigned digit = 0; digit < digits; ++digit) {
    std::uint32_t* start = counts_.data() + digit * values;
    const unsigned shift = digit * digitBits;
    if (start[(packed_[0] >> shift) & mask] == count) continue;
    std::uint32_t next = 0;
    for (std::size_t value = 0; value < values; ++value) {
      const std::uint32_t here = start[value];
      start[value] = next;
      next += here;
    }
    for (const std::uint64_t value : packed_) scratch_[start[(value >> shift) & mask]++] = value;
    packed_.swap(scratch_);
  }
}

void RowSorter::sort(std::span<std::uint32_t> rows, std::size_t width, std::size_t from,
                     const std::vector<std::uint8_t>& packBits) {
  const std::size_t count = rows.size() / width;
  if (count < 2) return;
  if (!packBits.empty()) {
    // Each row as one number, its earliest column in the highest bits.
    packed_.resize(count);
    for (std::size_t row = 0; row < count; ++row) {
      std::uint64_t value = 0;
      for (std::size_t column = from; column < width; ++column) {
        value = (value << packBits[column - from]) | rows[row * width + column];
      }
      packed_[row] = value;
    }
    unsigned totalBits = 0;
    for (const std::uint8_t bits : packBits) totalBits += bits;
    sortNumbers(totalBits);
    for (std::size_t row = 0; row < count; ++row) {
      std::uint64_t value = packed_[row];
      for (std::size_t column = width; column-- > from;) {
        const unsigned bits = packBits[column - from];
        rows[row * width + column] =
            static_cast<std::uint32_t>(value & ((std::uint64_t{1} << bits) - 1));
        value >>= bits;
      }
    }
    return;
  }
  order_.resize(count);
  std::iota(order_.begin(), order_.end(), 0u);
  std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::lexicographical_compare(
        rows.begin() + static_cast<std::ptrdiff_t>(a * width + from),
        rows.begin() + static_cast<std::ptrdiff_t>((a + 1) * width),
        rows.begin() + static_cast<std::ptrdiff_t>(b * width + from),
        rows.begin() + static_cast<std::ptrdiff_t>((b + 1) * width));
  });
  sorted_.resize(rows.size());
  for (std::size_t row = 0; row < count; ++row) {
    std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(order_[row] * width), width,
                sorted_.begin() + static_cast<std::ptrdiff_t>(row * width));
  }
  std::copy(sorted_.begin(), sorted_.end(), rows.begin());
}

}  // namespace natjoin
