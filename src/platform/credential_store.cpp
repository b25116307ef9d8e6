#include "platform/credential_store.hpp"
