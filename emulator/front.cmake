# The emulator's front end as a static library `emufront`: the PNG writer (libpng), the panel
# window (SDL2, optional: its headers here, the library loaded at run time) and the gdb stub.
# Include this file once and link `emufront`.
find_package(PNG REQUIRED)

option(TAVRO_EMU_WINDOW "Build the panel window (needs SDL2)" ON)
set(_emufront_sdl "")
if(TAVRO_EMU_WINDOW)
  find_package(SDL2 CONFIG QUIET)
  if(TARGET SDL2::SDL2)
    set(_emufront_sdl SDL2::SDL2)
  else()
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(EMUFRONT_SDL2 QUIET IMPORTED_TARGET sdl2)
      if(EMUFRONT_SDL2_FOUND)
        set(_emufront_sdl PkgConfig::EMUFRONT_SDL2)
      endif()
    endif()
  endif()
  if(NOT _emufront_sdl)
    message(STATUS "emufront: SDL2 not found, the emulator has no window (install libsdl2-dev)")
  endif()
endif()

add_library(emufront STATIC
  ${CMAKE_CURRENT_LIST_DIR}/png.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gdbstub.cpp)
target_compile_features(emufront PUBLIC cxx_std_20)
target_compile_options(emufront PRIVATE -Wall -Wextra)
target_link_libraries(emufront PRIVATE PNG::PNG)
if(_emufront_sdl)
  # Only SDL's headers: the window loads the library itself when it opens (dlopen), so a run
  # without a window never maps it.
  target_include_directories(emufront PRIVATE
    $<TARGET_PROPERTY:${_emufront_sdl},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(emufront PRIVATE TAVRO_HAVE_SDL2=1)
  target_link_libraries(emufront PRIVATE ${CMAKE_DL_LIBS})
endif()
unset(_emufront_sdl)
