// The source of target oriel_bench_pch, which exists to build the benchmark programs'
// precompiled header (cmake/Packages.cmake); it compiles to nothing.
