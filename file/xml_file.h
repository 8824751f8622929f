#pragma once

// The XML reader and writer over the file interfaces: documents read from an
// i_file and written to an o_file, and file contents as the Base64 text of a
// tag. Failures of the files stay in the file objects' error slots.

#include "file/file.h"
#include "xml/xml_parser.h"

// Reads a document from the file's current position to its end. False when
// the file cannot be read (line and column 0, the error left in the file) or
// the document is unreadable (line and column tell where); the document is
// left as it was on failure.
bool XmlReadFile(xml_parser& document, i_file* file, unsigned& line, unsigned& column);

// Writes the document in `mode` (xml_parser's mode bits) and flushes the file.
// False on failure: 0x4000E in the file for the binary form, 0x40004 for a
// short write, or the file's own error.
bool XmlWriteFile(const xml_parser& document, o_file* file, unsigned mode);

// Replaces the tag's text by the Base64 of the file's content from its
// current position to its end. False (the tag unchanged) when reading fails;
// the error stays in the file.
bool XmlSetBase64(xml_parser::tag& tag, i_file* file);
