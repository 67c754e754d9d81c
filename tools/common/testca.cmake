# Generates the test CA and its certificates with openssl. Run as
#   cmake -DOUT=<dir> -DHOSTS=<host,host> -DOPENSSL=<openssl> -P testca.cmake
# ca.pem/ca.key: the CA the test builds trust; server.pem/.key: 127.0.0.1, ::1, localhost and the
# given host names; wronghost.pem/.key: signed by the CA for an unrelated name; untrusted.pem/.key:
# self-signed for the same names as the server, so verification must fail.
file(MAKE_DIRECTORY ${OUT})
# 127.0.0.1 also as a DNS name: curl 7.88's Schannel check of a CA-file chain compares the host
# with DNS names only, so a Windows test build would refuse the address otherwise.
set(_san "IP:127.0.0.1,IP:::1,DNS:127.0.0.1,DNS:localhost")
string(REPLACE "," ";" HOSTS "${HOSTS}")
foreach(_h IN LISTS HOSTS)
  string(APPEND _san ",DNS:${_h}")
endforeach()

function(run)
  execute_process(COMMAND ${OPENSSL} ${ARGN} WORKING_DIRECTORY ${OUT}
    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${_err}")
  endif()
endfunction()

set(_key -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
run(req -x509 ${_key} -keyout ca.key -out ca.pem -days 3650 -subj "/CN=Kestrune Test CA"
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")

function(leaf name cn san)
  file(WRITE ${OUT}/${name}.ext
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=${san}\n")
  run(req ${_key} -keyout ${name}.key -out ${name}.csr -subj "/CN=${cn}")
  run(x509 -req -in ${name}.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out ${name}.pem -days 825
      -extfile ${name}.ext)
  file(REMOVE ${OUT}/${name}.csr ${OUT}/${name}.ext)
endfunction()
leaf(server 127.0.0.1 "${_san}")
leaf(wronghost wrong.kestrune.test "DNS:wrong.kestrune.test")

run(req -x509 ${_key} -keyout untrusted.key -out untrusted.pem -days 825 -subj "/CN=127.0.0.1"
    -addext "subjectAltName=${_san}" -addext "extendedKeyUsage=serverAuth")
file(REMOVE ${OUT}/ca.srl)
