# Compiler and linker settings shared by every target of the project.
add_compile_options(-Wall -Wextra)
if(DMT_WERROR)
  add_compile_options(-Werror)
endif()

# Small code: optimise for size and let the linker drop unused sections.
set(DMT_SIZE_FLAGS -Os -ffunction-sections -fdata-sections)
set(DMT_SIZE_LINK_FLAGS -Wl,--gc-sections -Wl,-O1 -Wl,--as-needed)

# Applies the size flags and the runtime linkage to an executable that ships.
function(dmt_ship_executable target)
  target_compile_options(${target} PRIVATE ${DMT_SIZE_FLAGS})
  target_link_options(${target} PRIVATE ${DMT_SIZE_LINK_FLAGS})
  if(DMT_STATIC_RUNTIME)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
