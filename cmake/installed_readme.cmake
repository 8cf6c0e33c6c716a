# SPDX-License-Identifier: MIT
# The README as installed: a link to a file of the source tree that is not installed beside
# it becomes plain text, so that the installed copy has no dead links.
#   nubo_installed_readme(SOURCE OUTPUT KEPT...)  KEPT: the link targets that are installed
function(nubo_installed_readme source output)
    file(READ "${source}" text)
    string(REGEX MATCHALL "\\[[^]]*\\]\\([^)]*\\)" links "${text}")
    list(REMOVE_DUPLICATES links)
    foreach(link IN LISTS links)
        string(REGEX REPLACE "^\\[([^]]*)\\]\\(([^)]*)\\)$" "\\1" label "${link}")
        string(REGEX REPLACE "^\\[([^]]*)\\]\\(([^)]*)\\)$" "\\2" target "${link}")
        if(target MATCHES "^(#|[a-z]+:)" OR target IN_LIST ARGN)
            continue()
        endif()
        # An image's alternative text stays the alternative text: keep it as it is.
        string(FIND "${text}" "!${link}" image)
        if(NOT image EQUAL -1)
            message(FATAL_ERROR "README: the image ${target} is not installed")
        endif()
        string(REPLACE "${link}" "${label}" text "${text}")
    endforeach()
    file(WRITE "${output}" "${text}")
endfunction()
