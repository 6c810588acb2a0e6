# The fuzz targets and what each links, read by fuzz/CMakeLists.txt (libFuzzer builds) and by
# tests/fuzz/CMakeLists.txt (plain replay of the corpus and the kept inputs under ctest), each
# with its own kedo_fuzz(name SOURCES... LINKS ...). A target added here is replayed too.
kedo_fuzz(json_fuzz SOURCES json_fuzz.cpp LINKS kedo_json)
kedo_fuzz(cluster_file_fuzz SOURCES cluster_file_fuzz.cpp LINKS kedo_config)
kedo_fuzz(diff_fuzz SOURCES diff_fuzz.cpp LINKS kedo_diff kedo_json)
kedo_fuzz(dmp_fuzz SOURCES dmp_fuzz.cpp LINKS kedo_dmp)
kedo_fuzz(cli_fuzz SOURCES cli_fuzz.cpp ${PROJECT_SOURCE_DIR}/tests/cli/demo_tree.cpp LINKS kedo_cli)
kedo_fuzz(consul_answer_fuzz SOURCES consul_answer_fuzz.cpp LINKS kedo_consul kedo_devserver)
kedo_fuzz(cache_path_fuzz SOURCES cache_path_fuzz.cpp LINKS kedo_cache)
kedo_fuzz(exchange_log_fuzz SOURCES exchange_log_fuzz.cpp LINKS kedo_http)
kedo_fuzz(plain_answer_fuzz SOURCES plain_answer_fuzz.cpp LINKS kedo_http)
