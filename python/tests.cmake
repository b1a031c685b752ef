# Included by automation/CMakeLists.txt, after the modules it tests.
# The Python client's tests. Both load the runtime's C interface into the
# interpreter, which a sanitizer build cannot do.
#
# python_client_test: the unit tests, on the package in the tree.
# python_installed_client_test: a fresh virtual environment, pip install,
# audiolib register, and the client with nothing set but the registry. It
# needs the distribution's own Python (venv, ensurepip and setuptools from
# its packages, so that it runs offline), not one a version manager put
# first on the PATH.
if(AL_SANITIZE OR NOT TARGET audiolib_automation OR NOT TARGET al_audiolibrary2)
  return()
endif()

find_program(AL_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT AL_SYSTEM_PYTHON)
  find_package(Python3 COMPONENTS Interpreter)
  set(AL_SYSTEM_PYTHON ${Python3_EXECUTABLE})
endif()
if(NOT AL_SYSTEM_PYTHON)
  message(STATUS "python3 not found: the Python client is not tested")
  return()
endif()

add_test(NAME python_client_test
         COMMAND ${AL_SYSTEM_PYTHON} -m unittest discover -s ${CMAKE_CURRENT_LIST_DIR}/tests -p "test_*.py" -v)
set_tests_properties(python_client_test PROPERTIES ENVIRONMENT
  "PYTHONPATH=${CMAKE_CURRENT_LIST_DIR};PYTHONDONTWRITEBYTECODE=1;AUDIOLIB_AUTOMATION_LIBRARY=$<TARGET_FILE:audiolib_automation>;AUDIOLIB_LIBRARY_MODULE=$<TARGET_FILE:al_audiolibrary2>;AUDIOLIB_MEDIATAG_MODULE=$<TARGET_FILE:al_mediatagreader>;AUDIOLIB_SAMPLES=${PROJECT_SOURCE_DIR}/samples")

# audiolib (cli/) is defined after this file; the generator expression finds it.
add_test(NAME python_installed_client_test
         COMMAND ${AL_SYSTEM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/tests/installed_test.py
                 $<TARGET_FILE:audiolib> ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/samples)
# The longest test (making the environment is most of it): started first, it
# runs beside the others instead of after them.
set_tests_properties(python_installed_client_test PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1" COST 10000)
