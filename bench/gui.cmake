# Frame time of the GUI's link overview with many controllers, in a real
# window (run under Xvfb: xvfb-run build/bench/gui_frame_bench).
if(TARGET orvane_gui AND ORVANE_BUILD_TESTS)
  add_executable(gui_frame_bench ${CMAKE_CURRENT_LIST_DIR}/gui_frame_bench.cpp)
  target_link_libraries(gui_frame_bench PRIVATE orvane_gui orvane_test_registry orvane_test_vc orvane_test_support)
endif()

# Idle frames per second and CPU of the paced frame loop (run under Xvfb:
# xvfb-run build/bench/gui_idle_bench [seconds]).
if(TARGET orvane_gui AND ORVANE_BUILD_TESTS)
  add_executable(gui_idle_bench ${CMAKE_CURRENT_LIST_DIR}/gui_idle_bench.cpp)
  target_link_libraries(gui_idle_bench PRIVATE orvane_gui orvane_test_registry orvane_test_vc orvane_test_support)
endif()
