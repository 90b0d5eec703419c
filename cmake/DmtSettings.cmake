# Generates the header of build-time settings for one variant.
#   variant: directory name below generated/ (prod or sandbox)
#   root:    prefix put in front of every file-system path ("" for prod)
#   socket:  abstract socket name of that variant
function(dmt_write_settings variant root socket)
  foreach(name DMT_CONFIG_PATH DMT_WAKE_TRIGGER_TOOL DMT_ALARM_POWEROFF_TOOL
               DMT_SLEEP_TOOL DMT_CONTAINER_START_TOOL DMT_LOCK_DIR
               DMT_LOCK_PID_PATH DMT_SWUPDATE_WAITING_PATH
               DMT_SWUPDATE_REBOOTING_PATH)
    set(value "${root}${${name}}")
    # Paths are put into shell command lines as they are: only characters
    # that the shell takes literally are allowed.
    if(NOT value MATCHES "^/[A-Za-z0-9_./+@%:,=-]+$")
      message(FATAL_ERROR "${name} of the ${variant} variant is '${value}': it must be an "
        "absolute path of letters, digits and _ . / + @ % : , = - only (for the sandbox "
        "variant, set DMT_SANDBOX_ROOT to such a directory)")
    endif()
    set(VALUE_${name} "${value}")
  endforeach()
  string(LENGTH "${socket}" socket_length)
  if(NOT socket MATCHES "^[A-Za-z0-9_./+@%:,=-]+$" OR socket_length GREATER 100)
    message(FATAL_ERROR "the socket name '${socket}' must be at most 100 letters, digits "
      "and _ . / + @ % : , = -")
  endif()
  set(VALUE_DMT_SOCKET_NAME "${socket}")
  set(VALUE_DMT_VARIANT "${variant}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/dmt_settings.h.in
                 ${CMAKE_BINARY_DIR}/generated/${variant}/dmt_settings.h @ONLY)
  set(DMT_SETTINGS_DIR_${variant} ${CMAKE_BINARY_DIR}/generated/${variant} PARENT_SCOPE)
endfunction()
