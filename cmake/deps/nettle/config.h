/* Nettle's configuration for its SHA-1 alone: the compression is also built from the
   SHA extensions' assembly, so the C one takes its own name and
   qz7_sha1_compress.cpp chooses between them. */
#define HAVE_NATIVE_sha1_compress 1
