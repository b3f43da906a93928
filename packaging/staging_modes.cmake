# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the files it is about to pack. The folders the install
# makes as parents of its destinations (usr/, usr/share/doc/talvox/, ...) are made with the umask
# of the run, so a umask of 077 would give folders only root could enter: every folder is made
# 0755 here, as Debian's policy wants. Files keep the modes their install rules give.
file(CHMOD_RECURSE "${CPACK_TEMPORARY_DIRECTORY}"
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                           WORLD_READ WORLD_EXECUTE)
