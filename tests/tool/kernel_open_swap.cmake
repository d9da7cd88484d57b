# SPDX-License-Identifier: MIT
# A KernelOpenFile that hands one open of a file another file, preloaded into
# the tool and the C host example by the tests of a changing input (and into
# Python by the package's tests, which find it in this build folder).
add_library(kernel_open_swap MODULE ${CMAKE_CURRENT_LIST_DIR}/kernel_open_swap.c)
target_include_directories(kernel_open_swap PRIVATE ${WPG_INTERNAL_INCLUDE})
target_compile_definitions(kernel_open_swap PRIVATE WPG_KERNEL_SONAME="$<TARGET_SONAME_FILE_NAME:Qmkrnu>")
target_link_libraries(kernel_open_swap PRIVATE ${CMAKE_DL_LIBS})
target_sources(tool_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tool_changed_input_test.cpp)
target_compile_definitions(tool_tests PRIVATE WPG_KERNEL_OPEN_SWAP="$<TARGET_FILE:kernel_open_swap>")
add_dependencies(tool_tests kernel_open_swap)
if(TARGET wpg_host_example)
  target_compile_definitions(tool_tests PRIVATE WPG_HOST_EXAMPLE="$<TARGET_FILE:wpg_host_example>")
  add_dependencies(tool_tests wpg_host_example)
endif()
