#ifndef RANVELT_POINTS_LITTLEENDIAN_H
#define RANVELT_POINTS_LITTLEENDIAN_H

// The binary files the scan writes (PLY, STL) are little-endian.

#include <cstddef>
#include <string>

// Appends the `size` bytes of `value` to `out`, least significant first.
inline void AppendLittleEndian(std::string& out, const void* value, std::size_t size) {
  const auto* bytes = static_cast<const char*>(value);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  for (std::size_t i = size; i > 0; --i) out.push_back(bytes[i - 1]);
#else
  out.append(bytes, size);
#endif
}

#endif  // RANVELT_POINTS_LITTLEENDIAN_H
