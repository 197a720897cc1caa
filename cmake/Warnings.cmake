# Warnings as errors for the project's own code.
function(oru_project_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers -Wshadow=local -Wnon-virtual-dtor -Werror)
endfunction()
