// Compiles the shared precompiled headers; it holds no code.
