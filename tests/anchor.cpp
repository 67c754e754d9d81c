// Gives each test folder's shared object library a source of its own, so that the library (and the
// precompiled headers it carries) exists even where a folder has no support files.
