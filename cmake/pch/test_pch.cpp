// The source of target oriel_test_pch, which exists to build the test programs' precompiled
// header (cmake/Packages.cmake); it compiles to nothing.
