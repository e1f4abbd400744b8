# Injected with -DCMAKE_PROJECT_INCLUDE into a build of any version of the tree: at the end of
# the top-level folder, the driver is linked against that build's window library.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quell_add_store_driver)
function(quell_add_store_driver)
  add_executable(storedriver ${QUELL_STORE_DRIVER_DIR}/driver.cpp)
  target_link_libraries(storedriver PRIVATE quellgui)
endfunction()
