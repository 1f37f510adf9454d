/*
 * Preloaded into lilv's lv2apply by lv2_lilv_test.py, to give it the host side that JUCE's LV2 client
 * relies on and that every DAW offers, which lv2apply (lilv 0.24) leaves out:
 *   - features: lv2apply instantiates with none; JUCE requires urid:map, options (with
 *     bufsz:maxBlockLength) and bufsz:boundedBlockLength and refuses to instantiate without them;
 *   - event ports: lv2apply only runs plug-ins whose ports are all audio, control or optional, and
 *     connects an optional port of another type to a control value's float. JUCE's two event ports
 *     (parameter messages in and out) count as optional here and are connected instead to an
 *     input sequence and an output buffer that are reset before every run, as a host does.
 * It also reports what the plug-in wrote to its latency port, on stderr as "lv2apply-latency=N"
 * when lv2apply deactivates the instance, and it does three things a host does when asked to:
 *   MARLUNE_LV2_SET=<parameter URI>=<value>  sets that parameter with a patch:Set message in the
 *                                            first block;
 *   MARLUNE_LV2_STATE_OUT=<file>             saves the plug-in's state (state:interface) into the
 *                                            file when the instance is deactivated;
 *   MARLUNE_LV2_STATE_IN=<file>              restores a state saved so right after instantiating.
 * Everything else stays lv2apply's own: the port values (-c), reading and writing the files, and
 * one frame per run() call.
 */
#define _GNU_SOURCE
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <dlfcn.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* lv2apply's block length: one frame per run() call. */
static const int32_t maxBlockLength = 1;

static void* realFunction(const char* name)
{
    void* function = dlsym(RTLD_NEXT, name);
    if (function == NULL)
    {
        fprintf(stderr, "lv2apply_host: %s not found: %s\n", name, dlerror());
        abort();
    }
    return function;
}

/* ---- urid:map and urid:unmap: URIDs are positions in a table, from 1 (0 means "none") ---------- */

static char** uris = NULL;
static uint32_t uriCount = 0;

static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri)
{
    (void)handle;
    for (uint32_t i = 0; i < uriCount; ++i)
        if (strcmp(uris[i], uri) == 0)
            return i + 1;
    char** grown = realloc(uris, (uriCount + 1) * sizeof *uris);
    char* copy = strdup(uri);
    if (grown == NULL || copy == NULL)
        abort();
    uris = grown;
    uris[uriCount] = copy;
    return ++uriCount;
}

static const char* unmap(LV2_URID_Unmap_Handle handle, LV2_URID urid)
{
    (void)handle;
    return urid >= 1 && urid <= uriCount ? uris[urid - 1] : NULL;
}

/* ---- ports -------------------------------------------------------------------------------------- */

enum { maxPorts = 64, atomCapacity = 1 << 16 };

typedef struct
{
    bool isAtomInput[maxPorts];
    bool isAtomOutput[maxPorts];
    bool isLatency[maxPorts];
} PortRoles;

static PortRoles roles;

/* One buffer per event port, 64-bit aligned as atoms must be. */
static uint64_t atomBuffers[maxPorts][atomCapacity / sizeof(uint64_t)];
static const float* latencyValue = NULL;

static bool hasNode(const LilvNodes* nodes, const char* uri)
{
    LILV_FOREACH (nodes, i, nodes)
        if (strcmp(lilv_node_as_uri(lilv_nodes_get(nodes, i)), uri) == 0)
            return true;
    return false;
}

/* lv2apply asks each port whether its connection is optional before it sorts the ports by type;
   the ports' roles are learnt here. */
bool lilv_port_has_property(const LilvPlugin* plugin, const LilvPort* port, const LilvNode* property)
{
    typedef bool (*HasProperty)(const LilvPlugin*, const LilvPort*, const LilvNode*);
    static HasProperty real = NULL;
    if (real == NULL)
        real = (HasProperty)realFunction("lilv_port_has_property");

    const uint32_t index = lilv_port_get_index(plugin, port);
    const LilvNodes* classes = lilv_port_get_classes(plugin, port);
    LilvNodes* properties = lilv_port_get_properties(plugin, port);
    if (index < maxPorts)
    {
        const bool atom = hasNode(classes, LV2_ATOM__AtomPort);
        roles.isAtomInput[index] = atom && hasNode(classes, LV2_CORE__InputPort);
        roles.isAtomOutput[index] = atom && hasNode(classes, LV2_CORE__OutputPort);
        roles.isLatency[index] = hasNode(properties, LV2_CORE__reportsLatency);
    }
    lilv_nodes_free(properties);

    if (index < maxPorts && (roles.isAtomInput[index] || roles.isAtomOutput[index])
        && strcmp(lilv_node_as_uri(property), LV2_CORE__connectionOptional) == 0)
        return true;
    return real(plugin, port, property);
}

/* ---- the instance, seen through a descriptor of ours ------------------------------------------ */

static const LV2_Descriptor* plugin = NULL;
static LV2_Descriptor proxy;

/* ---- state: one line per property, "<key URI> <type URI> <flags> <value bytes in hex>" ---------- */

typedef struct
{
    LV2_URID key, type;
    uint32_t flags;
    size_t size;
    uint8_t* value;
} Property;

static Property* restored = NULL;
static size_t restoredCount = 0;

static void fail(const char* what)
{
    fprintf(stderr, "lv2apply_host: %s\n", what);
    exit(11);
}

static const LV2_State_Interface* stateInterface(void)
{
    const LV2_State_Interface* state =
        plugin->extension_data != NULL ? plugin->extension_data(LV2_STATE__interface) : NULL;
    if (state == NULL)
        fail("the plug-in has no state interface");
    return state;
}

static LV2_State_Status storeProperty(LV2_State_Handle handle, uint32_t key, const void* value, size_t size,
                                      uint32_t type, uint32_t flags)
{
    FILE* file = handle;
    fprintf(file, "%s %s %u ", unmap(NULL, key), unmap(NULL, type), flags);
    for (size_t i = 0; i < size; ++i)
        fprintf(file, "%02x", ((const uint8_t*)value)[i]);
    fputc('\n', file);
    return LV2_STATE_SUCCESS;
}

static const void* retrieveProperty(LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type,
                                    uint32_t* flags)
{
    (void)handle;
    for (size_t i = 0; i < restoredCount; ++i)
        if (restored[i].key == key)
        {
            *size = restored[i].size;
            *type = restored[i].type;
            *flags = restored[i].flags;
            return restored[i].value;
        }
    return NULL;
}

static void saveState(LV2_Handle instance)
{
    const char* path = getenv("MARLUNE_LV2_STATE_OUT");
    if (path == NULL)
        return;
    FILE* file = fopen(path, "w");
    if (file == NULL)
        fail("cannot write the state file");
    if (stateInterface()->save(instance, storeProperty, file, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, NULL)
        != LV2_STATE_SUCCESS)
        fail("the plug-in did not save its state");
    fclose(file);
}

static void readState(const char* path)
{
    FILE* file = fopen(path, "r");
    if (file == NULL)
        fail("cannot read the state file");
    char key[1024], type[1024];
    unsigned flags;
    while (fscanf(file, "%1023s %1023s %u ", key, type, &flags) == 3)
    {
        Property* grown = realloc(restored, (restoredCount + 1) * sizeof *restored);
        if (grown == NULL)
            abort();
        restored = grown;
        Property* property = &restored[restoredCount++];
        *property = (Property){map(NULL, key), map(NULL, type), flags, 0, NULL};
        unsigned byte;
        while (fscanf(file, "%2x", &byte) == 1)
        {
            uint8_t* value = realloc(property->value, property->size + 1);
            if (value == NULL)
                abort();
            property->value = value;
            property->value[property->size++] = (uint8_t)byte;
        }
    }
    fclose(file);
}

static void restoreState(LV2_Handle instance)
{
    const char* path = getenv("MARLUNE_LV2_STATE_IN");
    if (path == NULL)
        return;
    readState(path);
    if (stateInterface()->restore(instance, retrieveProperty, NULL, 0, NULL) != LV2_STATE_SUCCESS)
        fail("the plug-in did not restore the state");
}

/* The parameter change to send with the first block, from MARLUNE_LV2_SET. */
static char* pendingProperty = NULL;
static float pendingValue = 0.0f;

static void readPendingSet(void)
{
    const char* request = getenv("MARLUNE_LV2_SET");
    const char* equals = request != NULL ? strrchr(request, '=') : NULL;
    if (equals == NULL)
        return;
    pendingProperty = strndup(request, (size_t)(equals - request));
    pendingValue = strtof(equals + 1, NULL);
}

/* Appends a patch:Set of the pending parameter to an empty input sequence. */
static void appendPatchSet(LV2_Atom_Sequence* sequence)
{
    LV2_Atom_Event* event = (LV2_Atom_Event*)(sequence + 1);
    LV2_Atom_Object_Body* object = (LV2_Atom_Object_Body*)(event + 1);
    LV2_Atom_Property_Body* property = (LV2_Atom_Property_Body*)(object + 1);
    uint64_t* propertyValue = (uint64_t*)(property + 1);
    LV2_Atom_Property_Body* value = (LV2_Atom_Property_Body*)(propertyValue + 1);
    uint64_t* valueBody = (uint64_t*)(value + 1);

    event->time.frames = 0;
    event->body.type = map(NULL, LV2_ATOM__Object);
    object->id = 0;
    object->otype = map(NULL, LV2_PATCH__Set);
    *property = (LV2_Atom_Property_Body){map(NULL, LV2_PATCH__property), 0, {sizeof(LV2_URID), map(NULL, LV2_ATOM__URID)}};
    *propertyValue = 0;
    *(LV2_URID*)propertyValue = map(NULL, pendingProperty);
    *value = (LV2_Atom_Property_Body){map(NULL, LV2_PATCH__value), 0, {sizeof(float), map(NULL, LV2_ATOM__Float)}};
    *valueBody = 0;
    *(float*)valueBody = pendingValue;
    event->body.size = (uint32_t)((uint8_t*)(valueBody + 1) - (uint8_t*)object);
    sequence->atom.size += (uint32_t)(sizeof(LV2_Atom_Event) + event->body.size);
}

static void resetAtomBuffers(void)
{
    for (uint32_t p = 0; p < maxPorts; ++p)
    {
        LV2_Atom_Sequence* sequence = (LV2_Atom_Sequence*)atomBuffers[p];
        if (roles.isAtomInput[p])
        {
            sequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
            sequence->atom.type = map(NULL, LV2_ATOM__Sequence);
            sequence->body.unit = 0;
            sequence->body.pad = 0;
            if (pendingProperty != NULL)
                appendPatchSet(sequence);
        }
        else if (roles.isAtomOutput[p])
        {
            sequence->atom.size = atomCapacity - sizeof(LV2_Atom);
            sequence->atom.type = map(NULL, LV2_ATOM__Chunk);
        }
    }
}

static void connectPort(LV2_Handle instance, uint32_t port, void* data)
{
    /* Whatever lv2apply connects an event port to, it is not an atom buffer. */
    if (port < maxPorts && (roles.isAtomInput[port] || roles.isAtomOutput[port]))
        data = atomBuffers[port];
    if (port < maxPorts && roles.isLatency[port])
        latencyValue = data;
    plugin->connect_port(instance, port, data);
}

static void run(LV2_Handle instance, uint32_t frames)
{
    resetAtomBuffers();
    plugin->run(instance, frames);
    free(pendingProperty);
    pendingProperty = NULL;
}

static void deactivate(LV2_Handle instance)
{
    saveState(instance);
    if (latencyValue != NULL)
        fprintf(stderr, "lv2apply-latency=%.0f\n", (double)*latencyValue);
    if (plugin->deactivate != NULL)
        plugin->deactivate(instance);
}

LilvInstance* lilv_plugin_instantiate(const LilvPlugin* lilvPlugin, double rate, const LV2_Feature* const* features)
{
    typedef LilvInstance* (*Instantiate)(const LilvPlugin*, double, const LV2_Feature* const*);
    const Instantiate real = (Instantiate)realFunction("lilv_plugin_instantiate");
    if (features != NULL)
        return real(lilvPlugin, rate, features);

    static LV2_URID_Map mapFeature = {NULL, map};
    static LV2_URID_Unmap unmapFeature = {NULL, unmap};
    static LV2_Options_Option options[2];
    options[0] = (LV2_Options_Option){LV2_OPTIONS_INSTANCE, 0, map(NULL, LV2_BUF_SIZE__maxBlockLength),
                                      sizeof maxBlockLength, map(NULL, LV2_ATOM__Int), &maxBlockLength};
    options[1] = (LV2_Options_Option){LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, NULL};
    static const LV2_Feature mapped = {LV2_URID__map, &mapFeature};
    static const LV2_Feature unmapped = {LV2_URID__unmap, &unmapFeature};
    static const LV2_Feature optionList = {LV2_OPTIONS__options, options};
    static const LV2_Feature bounded = {LV2_BUF_SIZE__boundedBlockLength, NULL};
    static const LV2_Feature* const hostFeatures[] = {&mapped, &unmapped, &optionList, &bounded, NULL};

    LilvInstance* instance = real(lilvPlugin, rate, hostFeatures);
    if (instance == NULL)
    {
        /* lv2apply does not check, and would crash connecting the ports of no instance. */
        fprintf(stderr, "lv2apply_host: the plug-in did not instantiate\n");
        exit(10);
    }
    readPendingSet();
    plugin = instance->lv2_descriptor;
    proxy = *plugin;
    proxy.connect_port = connectPort;
    proxy.run = run;
    proxy.deactivate = deactivate;
    instance->lv2_descriptor = &proxy;
    restoreState(instance->lv2_handle);
    return instance;
}
