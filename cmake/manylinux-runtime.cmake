# Included after project() by the manylinux toolchain (cmake/manylinux.cmake):
# every target links the runtime's missing piece of the C library
# (manylinux-runtime.cpp). Its object goes into each module, where the
# version script keeps it local.
add_library(quorin_manylinux_runtime OBJECT "${CMAKE_CURRENT_LIST_DIR}/manylinux-runtime.cpp")
target_compile_options(quorin_manylinux_runtime PRIVATE -Wall -Wextra -Wpedantic -Werror)
set_target_properties(quorin_manylinux_runtime PROPERTIES POSITION_INDEPENDENT_CODE ON)
link_libraries(quorin_manylinux_runtime)
