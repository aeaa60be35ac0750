# Third-party libraries, all from Debian's packages (scripts/install-deps.sh).

find_package(Threads REQUIRED)

# wxWidgets 3.2 (GTK 3) through wx-config.
find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base)
add_library(ranvelt_wx INTERFACE)
target_include_directories(ranvelt_wx SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(ranvelt_wx INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(ranvelt_wx INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(ranvelt_wx INTERFACE ${wxWidgets_LIBRARIES} Threads::Threads)

# GTK 3 (libgtk-3-dev), under the toolkit: the main window handles the
# window manager's close itself, also while a dialog is open.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
add_library(ranvelt_gtk INTERFACE)
target_link_libraries(ranvelt_gtk INTERFACE PkgConfig::GTK3)

# PLplot with its wxWidgets binding and driver (libplplot-dev,
# plplot-driver-wxwidgets): the calibration check's plot.
pkg_check_modules(PLPLOT_WX REQUIRED IMPORTED_TARGET plplot-wxwidgets plplot-c++ plplot)
add_library(ranvelt_plplot INTERFACE)
target_link_libraries(ranvelt_plplot INTERFACE PkgConfig::PLPLOT_WX ranvelt_wx)

# OpenCV 4: the -dev packages ship neither a pkg-config file nor a CMake
# config, so the headers and the libraries are found directly.
find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
add_library(ranvelt_opencv INTERFACE)
target_include_directories(ranvelt_opencv SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
# calib3d: the undistortion of image points.
foreach(module core imgproc videoio imgcodecs calib3d)
  find_library(OPENCV_${module}_LIBRARY opencv_${module} REQUIRED)
  target_link_libraries(ranvelt_opencv INTERFACE ${OPENCV_${module}_LIBRARY})
endforeach()

# libusb 0.1 (libusb-dev).
find_path(LIBUSB01_INCLUDE_DIR usb.h REQUIRED)
find_library(LIBUSB01_LIBRARY NAMES usb REQUIRED)
add_library(ranvelt_libusb INTERFACE)
target_include_directories(ranvelt_libusb SYSTEM INTERFACE ${LIBUSB01_INCLUDE_DIR})
target_link_libraries(ranvelt_libusb INTERFACE ${LIBUSB01_LIBRARY})
# Only the header, for code that stands in for the library.
add_library(ranvelt_libusb_headers INTERFACE)
target_include_directories(ranvelt_libusb_headers SYSTEM INTERFACE ${LIBUSB01_INCLUDE_DIR})

if(RANVELT_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(RANVELT_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# libyaml (libyaml-dev): the YAML event parser under the camera file reader.
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
add_library(ranvelt_yaml INTERFACE)
target_link_libraries(ranvelt_yaml INTERFACE PkgConfig::YAML)

# Open3D 0.16 (libopen3d-dev): registration of scans and surface
# reconstruction, used only inside model/.
# Its parallel loops run on GNU OpenMP (libgomp), whose thread count the
# model sets for its own thread.
find_package(Open3D REQUIRED)
find_library(RANVELT_GOMP_LIBRARY NAMES gomp libgomp.so.1 REQUIRED)
add_library(ranvelt_open3d INTERFACE)
target_link_libraries(ranvelt_open3d INTERFACE Open3D::Open3D ${RANVELT_GOMP_LIBRARY})
