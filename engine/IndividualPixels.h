#ifndef RANVELT_ENGINE_INDIVIDUALPIXELS_H
#define RANVELT_ENGINE_INDIVIDUALPIXELS_H

// Row access to the pixels of an image: `px[row][column]`.

#include <opencv2/core.hpp>

template <typename T>
class Pixels {
 public:
  explicit Pixels(cv::Mat* img = nullptr) : imgp(img) {}
  Pixels(const Pixels&) = default;
  ~Pixels() { imgp = nullptr; }  // never releases the image

  Pixels& operator=(const Pixels&) = default;
  Pixels& operator=(cv::Mat* img) {
    imgp = img;
    return *this;
  }

  // First element of row `rowIndx`: the pixel data start plus `rowIndx` row
  // strides, taken as T; pick an element of the row by column.
  T* operator[](int rowIndx) const {
    return reinterpret_cast<T*>(imgp->data + static_cast<size_t>(rowIndx) * imgp->step[0]);
  }

  cv::Mat* imgp;  ///< the image read and written; not owned
};

// An 8-bit one-channel image (a stripe mask, a depth image).
using BwImage = Pixels<unsigned char>;

#endif
