/*
 * Hands the process arguments to deploy_main.
 */
#include "deploy.h"

int main(int argc, char **argv)
{
    // Does not return: deploy_main itself exits with the status.
    fieldkit::deploy_main(argc, argv);
}
