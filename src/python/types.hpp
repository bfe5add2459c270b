#pragma once
// The type specifications of the module's classes; each is defined at the end of its
// class's file.

#include "python.hpp"

namespace sorvela::py {

extern PyType_Spec selection_spec;
extern PyType_Spec typicality_spec;
extern PyType_Spec two_dim_embedding_spec;
extern PyType_Spec similarity_spec;
// The shard's part of a selection, a class of _sorvela_shards (selection_shard.cpp).
extern PyType_Spec selection_shard_spec;

// The functions of the module _sorvela_shards (shards.cpp), ending with the null entry,
// and its docstring.
extern PyMethodDef module_functions[];
extern const char kShardsDoc[];

}  // namespace sorvela::py
