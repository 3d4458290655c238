// A JSON tree that keeps numbers exactly as written, with readers that never throw and writers
// that give sorted (or, for records with a fixed member order, ordered) output. The one include
// for callers:
//   ojson/value.h     Value, Number, Kind, Array, Ordered, Encoded
//   ojson/object.h    Object, the container of an object's members
//   ojson/decode.h    Decode, DecodeObject
//   ojson/encode.h    Encode, EncodeOptions, WrittenAsItStands, Reindent, StreamText
//   ojson/lookup.h    Find, FindFold, FoldName, the readers of members and numbers
//   ojson/records.h   Names, Fields and the readers of stored records
// A text read value by value, without a tree: ojson/reader.h.
#pragma once

#include "ojson/decode.h"
#include "ojson/encode.h"
#include "ojson/lookup.h"
#include "ojson/object.h"
#include "ojson/records.h"
#include "ojson/value.h"
