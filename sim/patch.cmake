# The patch-directory fixture: writes a patch directory from a short declaration.
add_library(kest_sim_patch STATIC ${CMAKE_CURRENT_LIST_DIR}/patch_fixture.cpp)
target_include_directories(kest_sim_patch PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kest_sim_patch PUBLIC kest_sim_crc kest_sim_support)
