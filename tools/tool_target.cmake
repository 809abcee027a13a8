# zelk_tool(target): a device tool program. The tools are C++14 without the
# C++ runtime (no exceptions, no RTTI, no thread-safe statics) and are linked
# by the C driver, so at run time they need nothing beyond the C library.
function(zelk_tool target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fno-threadsafe-statics)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
endfunction()
