// The one copy of the setters and entry classes named_vars.h declares
// (KESTROM_NAMED_VARS_TYPES, the same list).

#include "fdisk/ver2c/named_vars.h"

namespace Fdisk {
namespace NamedVars {

template class FdiskNamedVarsVarT<bool>;
template class FdiskNamedVarsVarT<int>;
template class FdiskNamedVarsVarT<unsigned int>;
template class FdiskNamedVarsVarT<unsigned long long>;
template class FdiskNamedVarsVarT<std::string>;

template Error VarContainer::SetEntry<bool>(const std::string&, int, bool);
template Error VarContainer::SetEntry<int>(const std::string&, int, int);
template Error VarContainer::SetEntry<unsigned int>(const std::string&, int, unsigned int);
template Error VarContainer::SetEntry<unsigned long long>(const std::string&, int, unsigned long long);
template Error VarContainer::SetEntry<std::string>(const std::string&, int, std::string);

}  // namespace NamedVars
}  // namespace Fdisk
