# USB families on the fake USB stack: Helios frames and LaserCube transfers.
file(GLOB usb_bench_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/helios_usb_bench.cpp
     ${CMAKE_CURRENT_LIST_DIR}/lasercube_usb_bench.cpp
     ${CMAKE_CURRENT_LIST_DIR}/usb_bench_main.cpp)
set(usb_bench_deps orvane_drv_helios orvane_test_usb)
if(TARGET orvane_drv_lasercubeusb)
  list(APPEND usb_bench_deps orvane_drv_lasercubeusb)
else()
  list(FILTER usb_bench_sources EXCLUDE REGEX "lasercube_usb_bench")
endif()
orvane_benchmark(usb_bench SOURCES ${usb_bench_sources} DEPS ${usb_bench_deps})
