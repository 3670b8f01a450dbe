# Builds the installer package: the program's files installed into a stage (component "program"), packed as
# a gzip-compressed tar behind installer.sh, signed with minisign, and the release manifest that describes it.
#   cmake -DBUILD= -DOUT= -DNAME= -DVERSION= -DPLATFORM= -DINSTALLER= -DKEY= -DURL= -P make-package.cmake
if(NOT EXISTS "${KEY}")
  message(FATAL_ERROR "No signing key: configure the build with QM_UPDATE_SIGNING_KEY (the minisign secret key "
                      "file that matches QM_UPDATE_PUBLIC_KEY)")
endif()
set(stage ${OUT}/stage)
set(package ${OUT}/${NAME})
file(REMOVE_RECURSE ${stage})
file(REMOVE ${package} ${package}.minisig ${OUT}/latest.json ${OUT}/payload.tar.gz)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${stage} --component program
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -czf ${OUT}/payload.tar.gz
                        lib share
                WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND sh -c "cat \"$1\" \"$2\" > \"$3\"" sh ${INSTALLER} ${OUT}/payload.tar.gz ${package}
                COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD ${package} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                  WORLD_EXECUTE)
file(REMOVE_RECURSE ${stage})
file(REMOVE ${OUT}/payload.tar.gz)

execute_process(COMMAND minisign -S -s ${KEY} -m ${package} -x ${package}.minisig
                        -c "signature of ${NAME}" -t "version:${VERSION} platform:${PLATFORM}"
                INPUT_FILE /dev/null OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND base64 -w0 ${package}.minisig OUTPUT_VARIABLE signature OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)

string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
set(entry "{}")
string(JSON entry SET "${entry}" url "\"${URL}\"")
string(JSON entry SET "${entry}" signature "\"${signature}\"")
set(manifest "{}")
string(JSON manifest SET "${manifest}" version "\"${VERSION}\"")
string(JSON manifest SET "${manifest}" notes "\"Quellmark ${VERSION}\"")
string(JSON manifest SET "${manifest}" pub_date "\"${now}\"")
string(JSON manifest SET "${manifest}" platforms "{}")
string(JSON manifest SET "${manifest}" platforms ${PLATFORM} "${entry}")
file(WRITE ${OUT}/latest.json "${manifest}\n")
message(STATUS "Package: ${package} (signature ${package}.minisig, manifest ${OUT}/latest.json)")
